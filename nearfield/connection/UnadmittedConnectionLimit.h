#pragma once

#include <QMap>
#include <QString>

#include <memory>

namespace Nearfield {

class ClientSocket;
class ConnectChannel;

// Bounds the accepted connections whose peers have not been admitted yet: each costs a
// receive buffer and worker threads, and a peer can open them without ever authenticating.
class UnadmittedConnectionLimit
{
public:
    static constexpr int maxUnadmittedPerAddress = 8;
    static constexpr int maxUnadmittedTotal = 128;

    // Whether one more accepted connection from that address may be kept beside the filed
    // channels.
    static bool allows(const QMap<QString, std::shared_ptr<ConnectChannel>> &channels, const QString &address);
    // For the manager's accept path: false, with the socket closed and a log line, when the
    // connection is one too many.
    static bool acceptOrClose(const QMap<QString, std::shared_ptr<ConnectChannel>> &channels,
                              const std::shared_ptr<ClientSocket> &socket);
};

} // namespace Nearfield
