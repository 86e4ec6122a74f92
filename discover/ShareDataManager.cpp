#include "discover/ShareDataManager_p.h"

#include "discover/ShareSimpleUdp_p.h"
#include "nearfield/core/SingletonAccess_p.h"

namespace Discover {

namespace {
ShareDataManager *s_manager = nullptr;
}

ShareDataManager *ShareDataManager::instance()
{
    return Nearfield::singletonInstance<ShareDataManager>(QStringLiteral("ShareDataManager"), s_manager,
                                                          [] { return new ShareDataManager; });
}

ShareDataManager::~ShareDataManager() = default;

std::shared_ptr<ShareSimpleUdp> ShareDataManager::getShareSimpleUdp(const ShareUdpKey &key)
{
    for (const auto &socket : m_sockets) {
        if (socket->key() == key)
            return socket;
    }
    auto socket = std::make_shared<ShareSimpleUdp>(key);
    if (socket->isOpen())
        m_sockets.push_back(socket);
    return socket;
}

void ShareDataManager::releaseSockets()
{
    m_sockets.clear();
}

} // namespace Discover
