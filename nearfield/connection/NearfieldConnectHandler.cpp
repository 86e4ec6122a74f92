#include "nearfield/connection/NearfieldConnectHandler.h"

#include "nearfield/connection/AdaptDataPackage.h"
#include "nearfield/connection/ClientSocket.h"
#include "nearfield/core/DeleteLater_p.h"
#include "nearfield/connection/IPackageChannel.h"
#include "nearfield/core/CommonSignalObject_p.h"
#include "nearfield/core/KTimerHandler_p.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/core/NearfieldObserverCenter_p.h"
#include "nearfield/core/SocketReplyImpl_p.h"

namespace Nearfield {

NearfieldConnectHandler::NearfieldConnectHandler(std::weak_ptr<IPackageChannel> channel,
                                                 std::shared_ptr<NearfieldObserverCenter> observerCenter)
    : m_observerCenter(std::move(observerCenter))
    , m_channel(std::move(channel))
{
}

NearfieldConnectHandler::~NearfieldConnectHandler()
{
    if (m_timer)
        m_timer->stop();
}

std::shared_ptr<NearfieldConnectHandler>
NearfieldConnectHandler::create(std::weak_ptr<IPackageChannel> channel,
                                std::shared_ptr<NearfieldObserverCenter> observerCenter)
{
    return makeDeleteLaterShared(new NearfieldConnectHandler(std::move(channel), std::move(observerCenter)));
}

void NearfieldConnectHandler::init(const std::shared_ptr<ClientSocket> &socket, CommonSignalObject *signalObject,
                                   qint32 timeoutMs, bool isServer)
{
    if (!signalObject || !socket) {
        NF_LOG(QStringLiteral("object is null"));
        return;
    }
    m_signalObject = signalObject;
    connect(signalObject, &CommonSignalObject::receivePong, this, &NearfieldConnectHandler::onReceivePong);
    connect(signalObject, &CommonSignalObject::receivePing, this, &NearfieldConnectHandler::onReceivePing);

    ClientSocket *raw = socket.get();
    connect(raw, &ClientSocket::sigConnected, this, &NearfieldConnectHandler::onSocketConnect);
    connect(raw, &ClientSocket::sigDisConnected, this, &NearfieldConnectHandler::onSocketDisConnect);
    connect(raw, &ClientSocket::sigConnectStateChange, this, &NearfieldConnectHandler::onSocketStateChange);
    connect(raw, &ClientSocket::sigSocketError, this, &NearfieldConnectHandler::onSocketError);
    m_socket = socket;

    if (!isServer) {
        m_socket->connectToHost();
        startTimeoutHandler(timeoutMs, false);
        NF_LOG(QStringLiteral("is client init"));
    } else {
        handleConnected();
        NF_LOG(QStringLiteral("is server init"));
    }
    NF_LOG(QStringLiteral("init end"));
}

void NearfieldConnectHandler::handleConnected()
{
    NF_LOG(QStringLiteral("socket is connected"));
    m_connected = true;
    notifySocketReply(SocketConnected, SocketNoError);
    Q_EMIT connectChanel();
}

void NearfieldConnectHandler::onSocketConnect()
{
    if (!m_socket) {
        NF_LOG(QStringLiteral("socket is null"));
        return;
    }
    NF_LOG(QStringLiteral("ip = %1 port = %2").arg(m_socket->peerAddress()).arg(m_socket->peerPort()));
    // The connect time-out stays armed: the first ping replaces it.
    handleConnected();
}

void NearfieldConnectHandler::onSocketDisConnect()
{
    NF_LOG(QStringLiteral("disconnect"));
    m_connected = false;
    if (m_endReason != SocketNoError)
        notifySocketReply(SocketFailed, m_endReason);
    else
        notifySocketReply(SocketUnconnected, SocketNoError);
}

void NearfieldConnectHandler::onSocketStateChange(ConnectSocketState state)
{
    NF_LOG(QStringLiteral("socket change state = %1").arg(int(state)));
    notifySocketReply(state, SocketNoError);
}

void NearfieldConnectHandler::onSocketError(ConnectSocketError error)
{
    NF_LOG(QStringLiteral("socket error code = %1").arg(int(error)));
    m_connected = false;
    releaseTimer();
    notifySocketReply(SocketFailed, m_endReason != SocketNoError ? m_endReason : error);
}

void NearfieldConnectHandler::sendPingMessage(qint32 timeoutMs)
{
    const std::shared_ptr<IPackageChannel> channel = m_channel.lock();
    if (!channel)
        return;
    if (m_pinging) {
        NF_LOG(QStringLiteral("ready pinging"));
        return;
    }
    const std::shared_ptr<AdaptDataPackage> adapt = NearObjectManager::instance()->getFree<AdaptDataPackage>();
    if (!adapt) {
        NF_LOG(QStringLiteral("adaptdatapackage is empty"));
        return;
    }
    m_pinging = true;
    // Untracked: the ping's own time-out below is what watches the answer.
    adapt->setTimeout(0);
    adapt->setAdaptType(AdaptType::Message);
    adapt->setPriority(SendPriority::Control);
    adapt->setEncrypt(false);
    adapt->setTaskId(channel->newTaskId());
    NF_LOG(QStringLiteral("begin pinging operation taskId = %1").arg(adapt->getTaskId()));
    channel->addtoQueue(qint32(ProtocolType::Ping), adapt);

    notifySocketReply(SocketPingSent, SocketNoError);
    startTimeoutHandler(timeoutMs, true);
    NF_LOG(QStringLiteral("end pinging operation"));
}

void NearfieldConnectHandler::startTimeoutHandler(qint32 ms, bool isPing)
{
    if (ms < 1) {
        NF_LOG(QStringLiteral("duration less than 0"));
        return;
    }
    releaseTimer();
    // Deleted through the event loop: the time-out action may make our owner release it.
    m_timer = makeDeleteLaterShared(new KTimerHandler);
    m_timer->setup(
        this,
        [isPing](QObject *owner, KTimerHandler *) {
            auto *handler = qobject_cast<NearfieldConnectHandler *>(owner);
            if (!handler)
                return;
            NF_LOG(QStringLiteral("socket client timeout"));
            handler->onTimeOut(isPing);
        },
        nullptr, ms, 1);
    if (!m_timer->isActive())
        m_timer->start(ms);
    m_armedMs = ms;
    m_armedForPing = isPing;
    NF_LOG(QStringLiteral("timeout = %1").arg(ms));
}

void NearfieldConnectHandler::onTimeOut(bool isPing)
{
    if (!m_socket) {
        NF_LOG(QStringLiteral("client socket is null"));
        return;
    }
    NF_LOG(QStringLiteral("connect or ping timeout, ping = %1,connected = %2,ip = %3,port = %4 ")
               .arg(int(isPing))
               .arg(int(m_connected))
               .arg(m_socket->peerAddress())
               .arg(m_socket->peerPort()));
    m_pinging = false;
    // One time-out, one report: left armed, the timer would expire once more and repeat it.
    releaseTimer();
    notifySocketReply(SocketFailed, SocketTimeout);
}

void NearfieldConnectHandler::onReceivePong(qlonglong taskId, qint8 version)
{
    NF_LOG(QStringLiteral("ip = %1 port = %2")
               .arg(m_socket ? m_socket->peerAddress() : QString())
               .arg(m_socket ? m_socket->peerPort() : 0));
    if (!m_socket)
        return;
    releaseTimer();
    Q_EMIT receiveHostVersion(version);
    // Any pong ends the outstanding ping, whatever id it carries.
    NF_LOG(QStringLiteral("ping pong taskId = %1").arg(taskId));
    m_pinging = false;
    notifySocketReply(SocketPongReceived, SocketNoError);
}

void NearfieldConnectHandler::onReceivePing(qint8 version)
{
    Q_EMIT receiveHostVersion(version);
}

std::shared_ptr<SocketReplyImpl> NearfieldConnectHandler::makeSocketReply(ConnectSocketState state,
                                                                         ConnectSocketError error) const
{
    if (!m_socket)
        return {};
    std::shared_ptr<SocketReplyImpl> reply = NearObjectManager::instance()->getFree<SocketReplyImpl>();
    if (!reply)
        return {};
    reply->setAddress(m_socket->peerAddress(), m_socket->peerPort());
    reply->setConnectState(state);
    reply->setErrorCode(error);
    return reply;
}

void NearfieldConnectHandler::notifySocketReply(ConnectSocketState state, ConnectSocketError error)
{
    if (!m_observerCenter)
        return;
    const std::shared_ptr<SocketReplyImpl> reply = makeSocketReply(state, error);
    if (!reply) {
        NF_LOG(QStringLiteral("socketreply is empty, state = %1").arg(int(state)));
        return;
    }
    // Keep the centre alive across the report: its receivers may drop the channel that holds it.
    const std::shared_ptr<NearfieldObserverCenter> center = m_observerCenter;
    center->onSocketConnectStateChange(reply);
}

void NearfieldConnectHandler::unInit()
{
    m_connected = false;
    releaseTimer();
    if (m_socket)
        m_socket->disconnect(this);
    // A ping or pong that is still on its way must not report for a channel that is gone.
    if (m_signalObject)
        m_signalObject->disconnect(this);
    if (m_socket)
        m_socket->disconnectFromHost();
    NF_LOG(QStringLiteral("uninit"));
}

void NearfieldConnectHandler::releaseTimer()
{
    // Stopped first: its deletion waits for the event loop, and it must not fire meanwhile.
    if (m_timer)
        m_timer->stop();
    m_timer.reset();
}

} // namespace Nearfield
