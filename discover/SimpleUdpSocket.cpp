#include "discover/SimpleUdpSocket_p.h"

#include "nearfield/core/NearfieldLog_p.h"

#include <QNetworkDatagram>
#include <QUdpSocket>

namespace Discover {

namespace {
// Datagrams read in one pass of the event loop; the rest waits for the next readyRead, so a
// flood cannot hold the discovery thread.
constexpr int kMaxDatagramsPerRead = 256;
} // namespace

SimpleUdpSocket::SimpleUdpSocket(quint16 boundPort, bool joinGroup, const QString &groupText)
    : socket(std::make_shared<QUdpSocket>())
    , group(groupText)
    , port(boundPort)
    , multicast(joinGroup)
{
    connect(socket.get(), &QUdpSocket::readyRead, this, &SimpleUdpSocket::onReadReady);
    connect(socket.get(), &QAbstractSocket::errorOccurred, this, &SimpleUdpSocket::onSocketError);
    const auto mode = QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint;
    bool ok = false;
    if (multicast) {
        ok = socket->bind(QHostAddress::AnyIPv4, port, mode);
        if (ok)
            ok = socket->joinMulticastGroup(QHostAddress(group));
        if (ok)
            socket->setSocketOption(QAbstractSocket::MulticastLoopbackOption, 0);
    } else {
        ok = socket->bind(QHostAddress::AnyIPv4, port, mode);
    }
    if (!ok) {
        DISCOVER_LOG(QStringLiteral("open failed, group = %1 port = %2: %3").arg(group).arg(port).arg(socket->errorString()));
        disconnect(socket.get(), nullptr, this, nullptr);
        socket.reset();
        multicast = false;
    }
}

SimpleUdpSocket::~SimpleUdpSocket()
{
    if (socket && multicast)
        socket->leaveMulticastGroup(QHostAddress(group));
}

qint64 SimpleUdpSocket::writeDatagram(const QByteArray &datagram, const QHostAddress &address, quint16 toPort)
{
    return socket ? socket->writeDatagram(datagram, address, toPort) : -1;
}

void SimpleUdpSocket::onReadReady()
{
    // A read that stops early leaves the rest pending: every read enables the socket's read
    // notification again, so the next pass of the event loop brings another readyRead. A call
    // of our own from outside readyRead would read while the socket waits for its slot to
    // read, and the notification stayed off with datagrams waiting.
    for (int read = 0; socket && read < kMaxDatagramsPerRead && socket->hasPendingDatagrams(); ++read) {
        const QNetworkDatagram datagram = socket->receiveDatagram();
        Q_EMIT dataReady(datagram.data(), datagram.senderAddress(), ushort(datagram.senderPort() < 0 ? 0 : datagram.senderPort()));
    }
}

void SimpleUdpSocket::onSocketError(QAbstractSocket::SocketError error)
{
    DISCOVER_LOG(QStringLiteral("socket error,ip = %1 port = %2, errorCode = %3").arg(group).arg(port).arg(int(error)));
}

} // namespace Discover
