#pragma once

#include "discover/ShareUdpKey_p.h"
#include "discover/DiscoverUdpPackage_p.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>

#include <memory>

namespace Discover {

class SimpleUdpSocket;

// A socket shared by every strategy that asks for its key; what arrives is decoded by the
// key's kind and handed on as one of three signals.
class ShareSimpleUdp : public QObject
{
    Q_OBJECT
public:
    explicit ShareSimpleUdp(const ShareUdpKey &key);
    ~ShareSimpleUdp() override;

    const ShareUdpKey &key() const { return m_key; }
    bool isOpen() const;
    qint64 writeDatagram(const QByteArray &datagram, const QHostAddress &address, quint16 port);
    qint64 writeDatagram(const QByteArray &datagram, const QString &address, quint16 port);

Q_SIGNALS:
    void processWithDiscoverUdpPackage(Discover::DiscoverUdpPackage package, QHostAddress sender, ushort senderPort);
    void processWithNormalPackage(QByteArray datagram, QHostAddress sender, ushort senderPort);
    void processWithSsdpPackage(QByteArray datagram, QHostAddress sender, ushort senderPort);

public Q_SLOTS:
    void onDataReady(QByteArray datagram, QHostAddress sender, ushort senderPort);

private:
    std::unique_ptr<SimpleUdpSocket> m_socket;
    ShareUdpKey m_key;
};

} // namespace Discover
