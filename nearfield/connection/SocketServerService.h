#pragma once

#include <QObject>

#include <map>
#include <memory>

namespace Nearfield {

class ClientSocket;
class ServerSocket;

// One listening socket per port; every accepted connection is relayed as newClientConnect.
// Main thread only.
class SocketServerService : public QObject
{
    Q_OBJECT
public:
    explicit SocketServerService(QObject *parent = nullptr);
    ~SocketServerService() override;

    // The port now listening (the system's choice for 0), 0 when listening failed. A port that
    // failed stays filed and is tried again by the next call.
    quint16 startServer(quint16 port);
    void stopServer(quint16 port);
    void stopAll();
    bool isServerRunning(quint16 port) const;

Q_SIGNALS:
    void newClientConnect(std::shared_ptr<Nearfield::ClientSocket> client);

public Q_SLOTS:
    void onNewClientConnect(std::shared_ptr<Nearfield::ClientSocket> client);

private:
    std::map<quint16, std::shared_ptr<ServerSocket>> m_servers;
};

} // namespace Nearfield
