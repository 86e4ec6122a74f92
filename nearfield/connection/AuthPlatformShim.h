#pragma once

// Stand-in until the platform layers for device id, cloud settings, domain manager and the
// plug-in loader land; the token service delegate reaches them only through here.

#include "nearfield/core/NearDataCacheManager_p.h"
#include "nearfield/core/NearfieldKeys_p.h"
#include "platform/plexor/QtNetworkManager.h"

namespace Nearfield {
namespace shim {

inline QString deviceId()
{
    return NearDataCacheManager::instance()->value(Keys::DeviceId).toString();
}

inline QString domainUrl()
{
    return NearDataCacheManager::instance()->value(Keys::TokenServiceUrl).toString();
}

inline plexor::INetworkManager *createNetworkManager()
{
    return new plexor::QtNetworkManager;
}

} // namespace shim
} // namespace Nearfield
