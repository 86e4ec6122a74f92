#include "nearfield/connection/QtServerSocket.h"

#include "nearfield/connection/ClientSocket.h"
#include "nearfield/core/DeleteLater_p.h"
#include "nearfield/connection/QtTcpServer.h"
#include "nearfield/core/NearfieldLog_p.h"

#include <QHostAddress>

namespace Nearfield {

QtServerSocket::QtServerSocket(QObject *parent)
    : ServerSocket(parent)
{
}

QtServerSocket::~QtServerSocket()
{
    releaseServer();
}

void QtServerSocket::releaseServer()
{
    if (!m_server)
        return;
    // The port is given up now; the object goes later, as it may be inside its own accept.
    m_server->disconnect(this);
    m_server->close();
    m_server.reset();
}

bool QtServerSocket::create()
{
    releaseServer();
    m_server = makeDeleteLaterShared(new QtTcpServer());
    connect(m_server.get(), &QtTcpServer::sigNewClientConnect, this, &QtServerSocket::onNewClientConnect);
    return true;
}

bool QtServerSocket::listen(const QString &address, quint16 port)
{
    if (!m_server)
        return false;
    QHostAddress host(QHostAddress::Any);
    if (!address.isEmpty() && !host.setAddress(address)) {
        NF_LOG(QStringLiteral("invalid listen address = %1").arg(address));
        return false;
    }
    if (!m_server->listen(host, port)) {
        NF_LOG(QStringLiteral("listen failed, port = %1, error = %2").arg(port).arg(m_server->errorString()));
        return false;
    }
    return true;
}

bool QtServerSocket::isListening() const
{
    return m_server && m_server->isListening();
}

quint16 QtServerSocket::serverPort() const
{
    return m_server ? m_server->serverPort() : 0;
}

void QtServerSocket::close()
{
    if (m_server)
        m_server->close();
}

void QtServerSocket::onNewClientConnect(std::shared_ptr<ClientSocket> client)
{
    Q_EMIT sigNewClientConnect(client);
}

} // namespace Nearfield
