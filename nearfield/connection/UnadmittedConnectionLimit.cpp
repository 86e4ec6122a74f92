#include "nearfield/connection/UnadmittedConnectionLimit.h"

#include "nearfield/connection/ClientSocket.h"
#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/core/NearfieldLog_p.h"

namespace Nearfield {

bool UnadmittedConnectionLimit::allows(const QMap<QString, std::shared_ptr<ConnectChannel>> &channels,
                                       const QString &address)
{
    int total = 0;
    int fromAddress = 0;
    for (const std::shared_ptr<ConnectChannel> &channel : channels) {
        if (!channel || !channel->isServer() || channel->hasPublishedToken())
            continue;
        ++total;
        if (channel->getPeerIp() == address)
            ++fromAddress;
    }
    return total < maxUnadmittedTotal && fromAddress < maxUnadmittedPerAddress;
}

bool UnadmittedConnectionLimit::acceptOrClose(const QMap<QString, std::shared_ptr<ConnectChannel>> &channels,
                                              const std::shared_ptr<ClientSocket> &socket)
{
    if (!socket)
        return false;
    const QString address = socket->peerAddress();
    if (allows(channels, address))
        return true;
    NF_LOG(QStringLiteral("too many unadmitted connections, closed ip = %1 port = %2")
               .arg(address)
               .arg(socket->peerPort()));
    socket->abort();
    return false;
}

} // namespace Nearfield
