#pragma once

#include "nearfield/connection/AdaptDataPackage.h"
#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/core/DeleteLater_p.h"
#include "nearfield/core/IAuthHandlerDelegate.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldHandlerManager.h"
#include "nearfield/core/NearfieldObserverCenter_p.h"
#include "nearfield/core/SeedCreator_p.h"
#include "nearfield/core/SocketReply.h"
#include "nearfield/core/ThreadPoolManager_p.h"
#include "nearfield/transfer/ChannelFileControllers.h"
#include "nearfield/transfer/ReceivingTaskHandler.h"

#include "LinkedChannels.h"

// Never answers, so a package that needs a key waits in the queue.
class SilentAuthHandler : public Nearfield::IAuthHandlerDelegate
{
public:
    void requestToken(const Callback &) override {}
    void requestSecret(const QString &, const Callback &) override {}
    bool canUseTokenCache() override { return false; }
};

// An accepted channel on a socket that takes every write and never reports one done, with
// the manager's rule: a report with an error drops the channel from inside the report.
struct StandingChannel
{
    explicit StandingChannel(std::shared_ptr<Nearfield::IAuthHandlerDelegate> authHandler =
                                 std::make_shared<SilentAuthHandler>())
    {
        services.seedCreator = std::make_shared<Nearfield::SeedCreator>();
        services.seedCreator->setSeed(7);
        services.observerCenter = std::make_shared<Nearfield::NearfieldObserverCenter>();
        services.handlerManager = std::make_shared<Nearfield::NearfieldHandlerManager>();
        services.commonBodyHandlers = Nearfield::ReceivingTaskHandler::makeBodyHandlers();
        services.handlerManager->addHandler(authHandler);
        services.threadPoolManager = std::make_shared<Nearfield::ThreadPoolManager>();
        services.threadPoolManager->init(true, 0);
        Nearfield::addFileControllers(services);
        socket = new StandingSocket();
        // Held here as well, so the test can look at it after the channel is gone.
        socketHolder = Nearfield::makeDeleteLaterShared<Nearfield::ClientSocket>(socket);
        channel = Nearfield::makeDeleteLaterShared(new Nearfield::ConnectChannel(socketHolder));
        QObject::connect(services.observerCenter.get(), &Nearfield::NearfieldObserverCenter::socketConnectStateChange, &context,
                         [this](Nearfield::SocketReply reply) {
                             if (reply.getErrorCode() == Nearfield::SocketNoError)
                                 return;
                             ++failures;
                             lastError = reply.getErrorCode();
                             if (channel) {
                                 channel->unInit();
                                 channel.reset();
                             }
                         });
        channel->init(&services, socket->peerAddress(), socket->peerPort(), 1, 0, QString(), QString(), QString(), {});
    }
    ~StandingChannel()
    {
        if (channel)
            channel->unInit();
    }

    void send(Nearfield::ProtocolType type, qint64 taskId, qint32 timeoutMs,
              Nearfield::SendPriority priority = Nearfield::SendPriority::Control)
    {
        auto body = Nearfield::NearObjectManager::instance()->getFree<Nearfield::AdaptDataPackage>();
        body->setTaskId(taskId);
        body->setTimeout(timeoutMs);
        body->setAdaptType(Nearfield::AdaptType::Message);
        body->setPriority(priority);
        body->setEncrypt(type != Nearfield::ProtocolType::Ping);
        channel->addtoQueue(qint32(type), body);
    }

    Nearfield::ChannelServices services;
    StandingSocket *socket = nullptr;
    std::shared_ptr<Nearfield::ClientSocket> socketHolder;
    std::shared_ptr<Nearfield::ConnectChannel> channel;
    QObject context;
    int failures = 0;
    int lastError = 0;
};

