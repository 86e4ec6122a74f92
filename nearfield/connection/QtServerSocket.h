#pragma once

#include "nearfield/connection/ServerSocket.h"

namespace Nearfield {

class QtTcpServer;

class QtServerSocket : public ServerSocket
{
    Q_OBJECT
public:
    explicit QtServerSocket(QObject *parent = nullptr);
    ~QtServerSocket() override;

    bool listen(const QString &address, quint16 port) override;
    bool isListening() const override;
    quint16 serverPort() const override;
    void close() override;
    bool create() override;

public Q_SLOTS:
    virtual void onNewClientConnect(std::shared_ptr<Nearfield::ClientSocket> client);

private:
    void releaseServer();

    std::shared_ptr<QtTcpServer> m_server;
};

} // namespace Nearfield
