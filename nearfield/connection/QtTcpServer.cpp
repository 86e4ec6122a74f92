#include "nearfield/connection/QtTcpServer.h"

#include "nearfield/core/DeleteLater_p.h"
#include "nearfield/connection/QtClientSocket.h"
#include "nearfield/core/NearfieldLog_p.h"

namespace Nearfield {

QtTcpServer::QtTcpServer(QObject *parent)
    : QTcpServer(parent)
{
}

QtTcpServer::~QtTcpServer() = default;

void QtTcpServer::incomingConnection(qintptr descriptor)
{
    // From here on the descriptor belongs to the client socket alone.
    const std::shared_ptr<QtClientSocket> client =
        makeDeleteLaterShared(new QtClientSocket(QtClientSocket::Accepted{descriptor}));
    if (!client->init(QString(), 0)) {
        NF_LOG(QStringLiteral("init accepted socket failed, descriptor = %1").arg(descriptor));
        return;
    }
    client->setKeepAlive(1);
    client->setLowDelay(1);
    Q_EMIT sigNewClientConnect(client);
}

} // namespace Nearfield
