#include "discover/ShareSimpleUdp_p.h"

#include "discover/DiscoverAddress_p.h"
#include "discover/DiscoverText_p.h"
#include "discover/SimpleUdpSocket_p.h"
#include "nearfield/core/NearfieldLog_p.h"

namespace Discover {

ShareUdpKey ipExhaustiveKey()
{
    return ShareUdpKey{8, kDiscoverUdpPort, false, QString()};
}

ShareUdpKey ssdpMulticastKey()
{
    return ShareUdpKey{1, 1900, true, QStringLiteral("239.255.255.250")};
}

ShareUdpKey ssdpAnswerKey()
{
    return ShareUdpKey{1, 30037, false, QString()};
}

ShareSimpleUdp::ShareSimpleUdp(const ShareUdpKey &key)
    : m_socket(std::make_unique<SimpleUdpSocket>(key.port, key.multicast, key.group))
    , m_key(key)
{
    connect(m_socket.get(), &SimpleUdpSocket::dataReady, this, &ShareSimpleUdp::onDataReady);
}

ShareSimpleUdp::~ShareSimpleUdp()
{
    disconnect(m_socket.get(), nullptr, this, nullptr);
}

bool ShareSimpleUdp::isOpen() const
{
    return m_socket->isOpen();
}

qint64 ShareSimpleUdp::writeDatagram(const QByteArray &datagram, const QHostAddress &address, quint16 port)
{
    return m_socket->writeDatagram(datagram, address, port);
}

qint64 ShareSimpleUdp::writeDatagram(const QByteArray &datagram, const QString &address, quint16 port)
{
    return writeDatagram(datagram, QHostAddress(address), port);
}

void ShareSimpleUdp::onDataReady(QByteArray datagram, QHostAddress sender, ushort senderPort)
{
    const QHostAddress from = plainAddress(sender);
    switch (m_key.type) {
    case 1:
        Q_EMIT processWithSsdpPackage(datagram, from, senderPort);
        return;
    case 8: {
        DiscoverUdpPackage package;
        if (!parseDiscoverUdpPackage(datagram, &package)) {
            DISCOVER_LOG(QStringLiteral("unknown data format, address = %1, port = %2 size = %3, data = %4")
                             .arg(from.toString())
                             .arg(senderPort)
                             .arg(datagram.size())
                             .arg(datagramForLog(datagram)));
            return;
        }
        Q_EMIT processWithDiscoverUdpPackage(package, from, senderPort);
        return;
    }
    default:
        Q_EMIT processWithNormalPackage(datagram, from, senderPort);
        return;
    }
}

} // namespace Discover
