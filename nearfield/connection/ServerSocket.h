#pragma once

#include <QObject>
#include <QString>

#include <memory>

namespace Nearfield {

class ClientSocket;

// One listening port; every accepted connection leaves through sigNewClientConnect.
class ServerSocket : public QObject
{
    Q_OBJECT
public:
    explicit ServerSocket(QObject *parent = nullptr);
    ~ServerSocket() override;

Q_SIGNALS:
    void sigNewClientConnect(std::shared_ptr<Nearfield::ClientSocket> client);

public Q_SLOTS:
    // An empty address listens on every address, IPv4 and IPv6.
    virtual bool listen(const QString &address, quint16 port) = 0;
    virtual bool isListening() const = 0;
    virtual quint16 serverPort() const = 0;
    virtual void close() = 0;
    virtual bool create() = 0;
};

// A new listening socket, not yet created; released through the event loop.
std::shared_ptr<ServerSocket> createServerSocket();

} // namespace Nearfield
