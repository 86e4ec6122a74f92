#include "nearfield/connection/SocketServerService.h"

#include "nearfield/connection/ClientSocket.h"
#include "nearfield/connection/ServerSocket.h"
#include "nearfield/core/NearfieldLog_p.h"

namespace Nearfield {

SocketServerService::SocketServerService(QObject *parent)
    : QObject(parent)
{
}

SocketServerService::~SocketServerService()
{
    stopAll();
}

quint16 SocketServerService::startServer(quint16 port)
{
    auto found = m_servers.find(port);
    if (found == m_servers.end()) {
        std::shared_ptr<ServerSocket> server = createServerSocket();
        if (!server->create()) {
            NF_LOG(QStringLiteral("create server failed, port = %1").arg(port));
            return 0;
        }
        connect(server.get(), &ServerSocket::sigNewClientConnect, this, &SocketServerService::onNewClientConnect);
        found = m_servers.emplace(port, std::move(server)).first;
    }
    ServerSocket *server = found->second.get();
    if (!server->isListening() && !server->listen(QString(), port))
        return 0;
    return server->serverPort();
}

void SocketServerService::stopServer(quint16 port)
{
    const auto found = m_servers.find(port);
    if (found == m_servers.end())
        return;
    if (found->second->isListening())
        found->second->close();
    found->second->disconnect(this);
    m_servers.erase(found);
}

void SocketServerService::stopAll()
{
    for (const auto &entry : m_servers) {
        if (entry.second->isListening())
            entry.second->close();
        entry.second->disconnect(this);
    }
    m_servers.clear();
}

bool SocketServerService::isServerRunning(quint16 port) const
{
    const auto found = m_servers.find(port);
    return found != m_servers.end() && found->second->isListening();
}

void SocketServerService::onNewClientConnect(std::shared_ptr<ClientSocket> client)
{
    Q_EMIT newClientConnect(client);
}

} // namespace Nearfield
