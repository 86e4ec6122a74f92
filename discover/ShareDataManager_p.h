#pragma once

#include "discover/ShareUdpKey_p.h"
#include "platform/zentrix/KSingleton.h"

#include <memory>
#include <vector>

namespace Discover {

class ShareSimpleUdp;

// The process's shared discovery sockets, by key. Used from the discovery thread only; the
// sockets belong to that thread and are released by its last work item, so a later
// controller makes its own on its own thread.
class ShareDataManager : public zentrix::KSingleton
{
    Q_OBJECT
public:
    static ShareDataManager *instance();
    ~ShareDataManager() override;

    // The socket for the key, made on first request. A socket that could not bind or join is
    // handed out (it sends and receives nothing) but not kept, so the next request tries again.
    std::shared_ptr<ShareSimpleUdp> getShareSimpleUdp(const ShareUdpKey &key);
    void releaseSockets();
    int socketCount() const { return int(m_sockets.size()); }

private:
    ShareDataManager() = default;

    std::vector<std::shared_ptr<ShareSimpleUdp>> m_sockets;
};

} // namespace Discover
