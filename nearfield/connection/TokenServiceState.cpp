#include "nearfield/connection/TokenServiceState.h"

#include "nearfield/core/SingletonAccess_p.h"
#include "platform/tessara/KDcInfoCDetail.h"

namespace Nearfield {

namespace {
TokenServiceState *s_instance = nullptr;
} // namespace

TokenServiceState *TokenServiceState::instance()
{
    return singletonInstance(QStringLiteral("NearTokenServiceState"), s_instance, [] { return new TokenServiceState(); });
}

void TokenServiceState::resetBaseAddress()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_baseAddress.clear();
}

QString TokenServiceState::deviceId()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_deviceId.isEmpty())
        m_deviceId = KDcInfoCDetail::getHdid3();
    return m_deviceId;
}

} // namespace Nearfield
