#pragma once

#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/core/AuthInfo_p.h"
#include "nearfield/core/NearfieldJson_p.h"
#include "nearfield/manager/NearfieldManagerImpl.h"

#include "PlainFrames.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QtTest>

// A peer that speaks the wire by hand to a manager listening on loopback.
struct RawPeer
{
    // readBufferSize 0 reads all the host sends; a small one leaves the rest in the kernel, as
    // with a peer that never reads.
    explicit RawPeer(quint16 port, const QString &from = QStringLiteral("127.0.0.1"), qint64 readBufferSize = 4096)
    {
        socket.setReadBufferSize(readBufferSize);
        socket.bind(QHostAddress(from));
        socket.connectToHost(QHostAddress::LocalHost, port);
        connected = socket.waitForConnected(3000);
    }

    void send(const QByteArray &bytes)
    {
        socket.write(bytes);
        socket.flush();
    }

    // Offers a token for the peer's check, as a connecting device does.
    void offer(const QString &token, qint32 verifyType, qint64 taskId = 1)
    {
        AuthInfo auth;
        auth.token = token;
        auth.verifyType = verifyType;
        send(plainFrame(Nearfield::ProtocolType::Auth, taskId, Nearfield::buildAuthJson(auth)));
    }

    // Offers the token with the local delegate's verify type and waits until the host has
    // admitted this connection.
    bool admittedBy(const Nearfield::NearfieldManagerImpl &host, const QString &token)
    {
        if (!connected)
            return false;
        offer(token, 3);
        const Nearfield::Device self{QString(), socket.localAddress().toString(), {socket.localPort()}};
        return QTest::qWaitFor(
                   [&] {
                       const std::shared_ptr<Nearfield::ConnectChannel> channel = host.findChannel(self, false);
                       return !isOpen() || (channel && channel->hasPublishedToken());
                   },
                   5000)
               && isOpen();
    }

    bool isOpen() const { return socket.state() == QAbstractSocket::ConnectedState; }

    // Waits, running the event loop, until the host has closed the connection.
    bool closedWithin(int ms)
    {
        return QTest::qWaitFor([this] { return !isOpen(); }, ms);
    }

    QTcpSocket socket;
    bool connected = false;
};
