#pragma once

#include "nearfield/connection/AdaptDataPackage.h"
#include "nearfield/connection/ClientSocket.h"
#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/core/DeleteLater_p.h"
#include "nearfield/connection/NearfieldPackage.h"
#include "nearfield/core/NearfieldHandlerManager.h"
#include "nearfield/core/NearfieldObserverCenter_p.h"
#include "nearfield/core/SeedCreator_p.h"
#include "nearfield/transfer/ChannelFileControllers.h"
#include "nearfield/transfer/ReceivingTaskHandler.h"

#include <QPointer>
#include <QTimer>

#include <cstring>
#include <memory>
#include <vector>

// A socket that stands connected and goes nowhere: channels built on it are "accepted" ones
// whose sends a test catches.
class StandingSocket : public Nearfield::ClientSocket
{
    Q_OBJECT
public:
    explicit StandingSocket(quint16 peerPort = 4000, const QString &peerAddress = QStringLiteral("127.0.0.1"))
        : ClientSocket(kTcp)
        , m_peerPort(peerPort)
        , m_peerAddress(peerAddress)
    {
    }
    qint64 write(const QByteArray &data) override
    {
        written.append(data);
        return data.size();
    }
    qint64 read(QByteArray &data, qint64 count) override
    {
        const qint64 n = qMin(qMin(count, qint64(data.size())), qint64(incoming.size()));
        if (n <= 0)
            return 0;
        memcpy(data.data(), incoming.constData(), size_t(n));
        incoming.remove(0, int(n));
        return n;
    }
    qint64 readAll(QByteArray &data) override { return read(data, data.size()); }
    qint64 bytesAvailable() const override { return incoming.size(); }
    void connectToHost() override {}
    void disconnectFromHost() override { closed = true; }
    bool isConnected() const override { return true; }
    QString localAddress() const override { return QStringLiteral("127.0.0.1"); }
    quint16 localPort() const override { return 1; }
    QString peerAddress() const override { return m_peerAddress; }
    quint16 peerPort() const override { return m_peerPort; }
    void setKeepAlive(int) override {}
    bool init(const QString &, quint16) override { return true; }

    // Bytes from the peer, all of them there for the reader at once, as one arrival.
    void deliver(const QByteArray &data)
    {
        incoming.append(data);
        Q_EMIT readyRead();
    }

    // Everything written; the socket never says it went out unless the test emits byteWritten.
    QByteArray written;
    QByteArray incoming;
    bool closed = false;

private:
    quint16 m_peerPort;
    QString m_peerAddress;
};

// One sent package as the channel queued it.
struct SentPackage
{
    qint32 headerType = 0;
    qint64 taskId = 0;
    std::shared_ptr<Nearfield::AdaptDataPackage> body;
};

// A channel whose queue is a list, and which hands what it sends to a peer channel on the
// next pass of the event loop, as a wire would.
class LinkedChannel : public Nearfield::ConnectChannel
{
    Q_OBJECT
public:
    explicit LinkedChannel(const std::shared_ptr<Nearfield::ClientSocket> &socket)
        : ConnectChannel(socket)
    {
    }

    void addtoQueue(qint32 headerType, const std::shared_ptr<Nearfield::AdaptDataPackage> &adapt) override
    {
        if (!adapt)
            return;
        SentPackage sent{headerType, adapt->getTaskId() ? adapt->getTaskId() : newTaskId(), adapt};
        sentPackages.push_back(sent);
        std::weak_ptr<ConnectChannel> peer = this->peer;
        QTimer::singleShot(0, this, [peer, sent]() {
            if (std::shared_ptr<ConnectChannel> target = peer.lock())
                target->onPackageReady(toPackage(sent));
        });
    }

    static std::shared_ptr<Nearfield::BasePackage> toPackage(const SentPackage &sent)
    {
        auto package = std::make_shared<Nearfield::NearfieldPackage>();
        package->setHeaderType(Nearfield::ProtocolType(sent.headerType));
        package->setTaskId(sent.taskId);
        package->setAdaptPackage(sent.body);
        return package;
    }

    std::vector<SentPackage> sentPackages;
    std::weak_ptr<ConnectChannel> peer;
};

// What one side of a linked pair owns: its channel and the services a manager would lend it.
struct ChannelSide
{
    Nearfield::ChannelServices services;
    std::shared_ptr<LinkedChannel> channel;

    explicit ChannelSide(quint16 seed, quint16 peerPort = 4000)
    {
        services.seedCreator = std::make_shared<Nearfield::SeedCreator>();
        services.seedCreator->setSeed(seed);
        services.observerCenter = std::make_shared<Nearfield::NearfieldObserverCenter>();
        services.handlerManager = std::make_shared<Nearfield::NearfieldHandlerManager>();
        Nearfield::addFileControllers(services);
        services.commonBodyHandlers = Nearfield::ReceivingTaskHandler::makeBodyHandlers();
        channel = Nearfield::makeDeleteLaterShared(
            new LinkedChannel(Nearfield::makeDeleteLaterShared<Nearfield::ClientSocket>(new StandingSocket(peerPort))));
    }

    bool init(qint32 verifyType)
    {
        return channel->init(&services, QStringLiteral("127.0.0.1"), channel->getPeerPort(), verifyType, 0, QString(),
                             QString(), QString(), {});
    }
};

inline void link(ChannelSide &a, ChannelSide &b)
{
    a.channel->peer = b.channel;
    b.channel->peer = a.channel;
}
