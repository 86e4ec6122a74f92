#pragma once

#include <QTcpServer>

#include <memory>

namespace Nearfield {

class ClientSocket;

// Hands every accepted descriptor to a client socket of its own; keeps no list of them, so
// it accepts for as long as it listens.
class QtTcpServer : public QTcpServer
{
    Q_OBJECT
public:
    explicit QtTcpServer(QObject *parent = nullptr);
    ~QtTcpServer() override;

Q_SIGNALS:
    void sigNewClientConnect(std::shared_ptr<Nearfield::ClientSocket> client);

protected:
    void incomingConnection(qintptr descriptor) override;
};

} // namespace Nearfield
