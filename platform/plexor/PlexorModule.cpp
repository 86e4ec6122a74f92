#include "platform/plexor/INetworkManager.h"
#include "platform/plexor/QtNetworkManager.h"

namespace plexor {

bool createNetworkManager(const QString &, const QString &, const QString &, const QString &,
                          INetworkManager **manager)
{
    if (!manager)
        return false;
    *manager = new QtNetworkManager;
    return true;
}

} // namespace plexor
