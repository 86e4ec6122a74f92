#include "platform/plexor/INetworkManager.h"

namespace plexor {

bool createNetworkManager(const QString &, const QString &, const QString &, const QString &,
                          INetworkManager **manager)
{
    // No HTTP client is built into the library yet: callers treat this as "no manager".
    if (manager)
        *manager = nullptr;
    return false;
}

} // namespace plexor
