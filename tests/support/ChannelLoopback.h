#pragma once

#include "nearfield/connection/ClientSocket.h"
#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/connection/SocketServerService.h"
#include "nearfield/core/DeleteLater_p.h"
#include "nearfield/core/NearDataCacheManager_p.h"
#include "nearfield/core/NearfieldHandlerManager.h"
#include "nearfield/core/NearfieldObserverCenter_p.h"
#include "nearfield/core/SeedCreator_p.h"
#include "nearfield/core/ThreadPoolManager_p.h"
#include "nearfield/transfer/ChannelFileControllers.h"
#include "nearfield/transfer/FileInfoProcess.h"
#include "nearfield/transfer/ReceivingTaskHandler.h"

#include <QSignalSpy>
#include <QTemporaryDir>

#include <memory>

// One device without a manager: the services a manager would lend its channel, its own
// download directory, and its file and message states as its host sees them.
struct ChannelDevice
{
    explicit ChannelDevice(quint16 seed)
        : sent(services.observerCenter.get(), &Nearfield::NearfieldObserverCenter::sendFileStateChange)
        , received(services.observerCenter.get(), &Nearfield::NearfieldObserverCenter::reciveFileStateChange)
        , messagesSent(services.observerCenter.get(), &Nearfield::NearfieldObserverCenter::sendMessageStateChange)
        , messagesReceived(services.observerCenter.get(), &Nearfield::NearfieldObserverCenter::reciveMessageStateChange)
    {
        services.seedCreator->setSeed(seed);
        services.commonBodyHandlers = Nearfield::ReceivingTaskHandler::makeBodyHandlers();
        services.threadPoolManager->init(true, 0);
        Nearfield::addFileControllers(services);
        services.fileInfoProcess =
            Nearfield::makeDeleteLaterShared(new Nearfield::FileInfoProcess(services.threadPoolManager->getThread()));
    }
    ~ChannelDevice()
    {
        if (channel)
            channel->unInit();
    }
    ChannelDevice(const ChannelDevice &) = delete;
    ChannelDevice &operator=(const ChannelDevice &) = delete;

    Nearfield::ChannelServices services{std::make_shared<Nearfield::ThreadPoolManager>(),
                                        std::make_shared<Nearfield::SeedCreator>(),
                                        std::make_shared<Nearfield::NearfieldObserverCenter>(),
                                        std::make_shared<Nearfield::NearfieldHandlerManager>(),
                                        nullptr,
                                        {},
                                        {}};
    QTemporaryDir downloads;
    std::shared_ptr<Nearfield::ConnectChannel> channel;
    // File states.
    QSignalSpy sent;
    QSignalSpy received;
    QSignalSpy messagesSent;
    QSignalSpy messagesReceived;
};

// A listener on a loopback port and the local delegate's token and key in the settings cache,
// both for as long as it stands: channels of two ChannelDevices join through it.
class ChannelLoopback
{
public:
    ChannelLoopback(const QString &localToken, const QString &localSecret)
    {
        Nearfield::NearDataCacheManager::instance()->setData(
            {{"LocalAuthToken", localToken}, {"LocalAuthSecretKey", localSecret}});
        m_port = m_server->startServer(0);
    }
    ~ChannelLoopback()
    {
        m_server.reset();
        Nearfield::NearDataCacheManager::instance()->setData({});
    }
    ChannelLoopback(const ChannelLoopback &) = delete;
    ChannelLoopback &operator=(const ChannelLoopback &) = delete;

    // 0 when the listener did not start.
    quint16 port() const { return m_port; }

    // The next connection the listener accepts becomes server's channel; client's channel
    // connects to port (the listener's when 0), both sides admitted by the local delegate.
    bool connectPair(ChannelDevice &client, ChannelDevice &server, quint16 port = 0)
    {
        using namespace Nearfield;
        QObject::disconnect(m_server.get(), &SocketServerService::newClientConnect, nullptr, nullptr);
        QObject::connect(m_server.get(), &SocketServerService::newClientConnect, server.services.observerCenter.get(),
                         [&server](std::shared_ptr<ClientSocket> socket) {
                             server.channel = makeDeleteLaterShared(new ConnectChannel(socket));
                             if (!server.channel->init(&server.services, socket->peerAddress(), socket->peerPort(), -1,
                                                       0, server.downloads.path(), QString(), QString(), {}))
                                 server.channel.reset();
                         });
        client.channel = makeDeleteLaterShared(new ConnectChannel());
        return client.channel->init(&client.services, QStringLiteral("127.0.0.1"), port ? port : m_port, 3, 3000,
                                    client.downloads.path(), QString(), QString(), {});
    }

private:
    std::unique_ptr<Nearfield::SocketServerService> m_server = std::make_unique<Nearfield::SocketServerService>();
    quint16 m_port = 0;
};
