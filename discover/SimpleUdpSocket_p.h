#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QHostAddress>
#include <QObject>

#include <memory>

class QUdpSocket;

namespace Discover {

// One bound UDP socket, optionally in a multicast group, that hands on every datagram.
class SimpleUdpSocket : public QObject
{
    Q_OBJECT
public:
    SimpleUdpSocket(quint16 port, bool multicast, const QString &group);
    ~SimpleUdpSocket() override;

    // False when binding or joining failed; such a socket has let its socket go.
    bool isOpen() const { return socket != nullptr; }
    // Bytes written, or -1 (also when the socket is not open).
    qint64 writeDatagram(const QByteArray &datagram, const QHostAddress &address, quint16 port);

Q_SIGNALS:
    void dataReady(QByteArray datagram, QHostAddress sender, ushort senderPort);

private Q_SLOTS:
    void onReadReady();
    void onSocketError(QAbstractSocket::SocketError error);

private:
    std::shared_ptr<QUdpSocket> socket;
    QString group;
    quint16 port = 0;
    bool multicast = false;
};

} // namespace Discover
