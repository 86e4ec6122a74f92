#include "nearfield/connection/ConnectChannel.h"

#include "nearfield/connection/AdaptDataPackage.h"
#include "nearfield/connection/AuthCheckHelper.h"
#include "nearfield/connection/ClientSocket.h"
#include "nearfield/connection/Task.h"
#include "nearfield/core/DeleteLater_p.h"
#include "nearfield/connection/NearfieldConnectHandler.h"
#include "nearfield/connection/NearfieldPackage.h"
#include "nearfield/connection/PackageTrackHelper.h"
#include "nearfield/connection/ProtocolHandlerController.h"
#include "nearfield/connection/SendOrderQueue.h"
#include "nearfield/connection/SocketInfo.h"
#include "nearfield/connection/SocketReciveController.h"
#include "nearfield/connection/SocketSendController.h"
#include "nearfield/connection/TaskManager.h"
#include "nearfield/core/CommonSignalObject_p.h"
#include "nearfield/core/NearFileInfo.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/core/NearfieldObserverCenter_p.h"
#include "nearfield/core/SeedCreator_p.h"
#include "nearfield/core/SocketReplyImpl_p.h"

#include <QTimer>

namespace Nearfield {

namespace {

// The highest protocol version this library speaks.
constexpr qint8 maxHostVersion = 2;

void registerChannelTypes()
{
    qRegisterMetaType<std::shared_ptr<BasePackage>>("std::shared_ptr<BasePackage>");
    qRegisterMetaType<std::shared_ptr<BasePackage>>("std::shared_ptr<Nearfield::BasePackage>");
    registerTokenInfoMetaType();
    registerSocketInfoMetaType();
    qRegisterMetaType<AckInfo>("AckInfo");
    qRegisterMetaType<AckInfo>("Nearfield::AckInfo");
    qRegisterMetaType<AuthInfo>("AuthInfo");
}

} // namespace

ConnectChannel::ConnectChannel(const std::shared_ptr<ClientSocket> &socket)
    : m_isServer(true)
    , m_socket(socket)
    , m_signalObject(std::make_unique<CommonSignalObject>())
    , m_sendPath(queueRoomHooks())
{
    registerChannelTypes();
    m_sinceLastPackage.start();
}

ConnectChannel::ConnectChannel()
    : m_signalObject(std::make_unique<CommonSignalObject>())
    , m_sendPath(queueRoomHooks())
{
    registerChannelTypes();
    m_sinceLastPackage.start();
}

SendQueueRoom::Hooks ConnectChannel::queueRoomHooks()
{
    // The room is ours and calls these only from our own calls, apart from the watchdog.
    SendQueueRoom::Hooks hooks;
    hooks.startTask = [this](qint64 taskId) {
        if (const std::shared_ptr<Task> task = findTaskById(taskId))
            task->start();
    };
    hooks.pauseReading = [this](bool paused) { m_receivePath.pauseForQueue(paused); };
    hooks.overCapTooLong = [this] {
        // The manager may have let go of the channel before the timer fired.
        const std::shared_ptr<ConnectChannel> self = weak_from_this().lock();
        if (!self)
            return;
        NF_LOG(QStringLiteral("send queue over its cap for %1 ms, closing ip = %2 port = %3")
                   .arg(m_watchdogIntervalMs)
                   .arg(getPeerIp())
                   .arg(getPeerPort()));
        if (m_connectHandler)
            m_connectHandler->notifySocketReply(SocketFailed, SocketTimeout);
    };
    return hooks;
}

ConnectChannel::~ConnectChannel()
{
    // A channel let go of without unInit still leaves no worker behind.
    stopWorkers();
}

bool ConnectChannel::init(const ChannelServices *services, const QString &ip, quint16 port, qint32 verifyType,
                          qint32 timeoutMs, const QString &downloadPath, const QString &sessionId,
                          const QString &userString, const QMap<QString, QVariant> &)
{
    NF_LOG(QStringLiteral("begin"));
    if (!services)
        return false;
    m_downloadPath = downloadPath;
    m_timeoutMs = timeoutMs;
    m_sessionId = sessionId;
    m_sendPath.setTracker(std::make_unique<PackageTrackHelper>(weak_from_this()));
    m_threadPoolManager = services->threadPoolManager;
    m_seedCreator = services->seedCreator;
    m_observerCenter = services->observerCenter;
    m_handlerManager = services->handlerManager;
    m_fileInfoProcess = services->fileInfoProcess;
    m_checkLimiter = services->checkLimiter;
    m_downloadBudget = services->downloadBudget;
    m_transferOwners = services->transferOwners;
    m_watchdogIntervalMs = services->watchdogIntervalMs;
    m_queueCapBytes = services->queueCapBytes;
    m_files.setFactories(services->makeFileReceiver, services->makeFileSender);

    AuthCheckHelper *auth = m_admission.make(weak_from_this(), verifyType, m_watchdogIntervalMs, sessionId, userString);
    connect(auth, &AuthCheckHelper::updateToken, this, &ConnectChannel::onUpdateToken);
    connect(auth, &AuthCheckHelper::updateTokenFailed, this, &ConnectChannel::onUpdateTokenFail);
    connect(auth, &AuthCheckHelper::refusingPeer, this, [this] {
        if (m_connectHandler)
            m_connectHandler->setEndReason(SocketTokenUpdateFailed);
    });

    if (!initSocketConnect(ip, port, timeoutMs)) {
        NF_LOG(QStringLiteral("init socket connect is failed"));
        return false;
    }
    m_protocolHandlerController = std::make_unique<ProtocolHandlerController>(services->commonBodyHandlers);
    if (m_isServer)
        m_admission.armWatchdog(services->admissionLeftMs);
    NF_LOG(QStringLiteral("end"));
    return true;
}

bool ConnectChannel::initSocketConnect(const QString &ip, quint16 port, qint32 timeoutMs)
{
    if (!m_socket) {
        std::shared_ptr<ClientSocket> socket = createClientSocket(ClientSocket::kTcp);
        if (!socket || !socket->init(ip, port)) {
            NF_LOG(QStringLiteral("init failed"));
            NF_LOG(QStringLiteral("init socket connect failed"));
            return false;
        }
        m_socket = socket;
    }
    m_connectHandler = NearfieldConnectHandler::create(weak_from_this(), m_observerCenter);
    m_connectHandler->init(m_socket, m_signalObject.get(), timeoutMs, m_isServer);
    connect(m_connectHandler.get(), &NearfieldConnectHandler::connectChanel, this, &ConnectChannel::onConnectChannel);
    connect(m_connectHandler.get(), &NearfieldConnectHandler::receiveHostVersion, this, [this](qlonglong version) {
        onRecieveHostVersion(qint8(qBound<qlonglong>(-128, version, 127)));
    });
    if (m_isServer) {
        initWhenConnect();
        NF_LOG(QStringLiteral("init server socket client"));
    }
    NF_LOG(QStringLiteral("init socket success"));
    return true;
}

void ConnectChannel::initWhenConnect()
{
    NF_LOG(QStringLiteral("begin init socket data"));
    if (m_sendPath.makeController(m_socket)) {
        SocketSendController *sender = m_sendPath.controller().get();
        connect(sender, &SocketSendController::sendTaskData, this, &ConnectChannel::onSendTaskData);
        connect(sender, &SocketSendController::sendTaskDataFinish, this, &ConnectChannel::onSendTaskDataFinish);
        sender->init();
    }

    if (m_receivePath.make(m_socket, m_watchdogIntervalMs, m_threadPoolManager))
        connect(m_receivePath.controller(), &SocketReciveController::packageReady, this, &ConnectChannel::onPackageReady);

    if (m_sendPath.makeQueue(m_threadPoolManager, m_queueCapBytes, m_watchdogIntervalMs, getPeerIp(), getPeerPort())) {
        SendOrderQueue *queue = m_sendPath.queue().get();
        connect(queue, &SendOrderQueue::overCap, this, [this] { m_sendPath.room().update(); });
        connect(queue, &SendOrderQueue::roomAvailable, this, &ConnectChannel::onQueueRoom);
        // Queued: an authentication round that fails at once ends the channel, and the
        // queue must not be released while it is still emitting.
        connect(queue, &SendOrderQueue::suspend, this, &ConnectChannel::onSuspend, Qt::QueuedConnection);
        // A package the queue lets go of unsent fails its task like a failed write.
        connect(queue, &SendOrderQueue::packageDropped, m_signalObject.get(), &CommonSignalObject::sendTaskFailed);
        connect(m_sendPath.controller().get(), &SocketSendController::sendTaskDataFailed, m_signalObject.get(),
                &CommonSignalObject::sendTaskFailed);
        connect(m_signalObject.get(), &CommonSignalObject::sendTaskFailed, this,
                [this](qlonglong taskId) { m_sendPath.onWillNotLeave(taskId); });
    }

    if (!m_taskManager) {
        m_taskManager = makeDeleteLaterShared(new TaskManager());
        m_taskManager->init(m_signalObject.get());
        connect(m_taskManager.get(), &TaskManager::tooManyUnknownAcks, this,
                [this] { abortConnection(QStringLiteral("too many acknowledgements for unknown tasks")); });
    }

    // Blocks wait for a slow disk in memory: the peer is not read until the writer caught up.
    const std::weak_ptr<ConnectChannel> weakSelf = weak_from_this();
    m_files.makeReceiver(*this, m_receivePath.inputWaitingProbe(), [weakSelf](bool behind) {
        if (const std::shared_ptr<ConnectChannel> self = weakSelf.lock())
            self->m_receivePath.pauseForDisk(behind);
    });
    NF_LOG(QStringLiteral("end init socket data"));
}

void ConnectChannel::addtoQueue(qint32 headerType, const std::shared_ptr<AdaptDataPackage> &adapt)
{
    if (!isConnected()) {
        NF_LOG(QStringLiteral("channel not connect"));
        return;
    }
    if (!adapt) {
        NF_LOG(QStringLiteral("adaptpack is null, type = %1").arg(headerType));
        return;
    }
    const qint64 taskId = adapt->getTaskId() != 0 ? adapt->getTaskId() : newTaskId();
    m_sendPath.send(headerType, adapt, taskId);
}

void ConnectChannel::waitForQueueRoom(qint64 taskId, int timeoutMs, qint64 bytes)
{
    m_sendPath.waitForRoom(taskId, timeoutMs, bytes);
}

void ConnectChannel::onQueueRoom()
{
    // A start may make the host let go of the channel.
    const std::shared_ptr<ConnectChannel> self = weak_from_this().lock();
    if (!self)
        return;
    m_sendPath.room().onRoom();
}

void ConnectChannel::abortConnection(const QString &reason)
{
    // Reached from watchdogs and parsed packages, which may come after the manager let go.
    const std::shared_ptr<ConnectChannel> self = weak_from_this().lock();
    if (!self)
        return;
    NF_LOG(QStringLiteral("%1, close ip = %2 port = %3").arg(reason, getPeerIp()).arg(getPeerPort()));
    if (const std::shared_ptr<ClientSocket> socket = m_socket)
        socket->abort();
}

void ConnectChannel::addTask(const std::shared_ptr<Task> &task)
{
    if (!task || !m_taskManager) {
        NF_LOG(QStringLiteral("task or manager is null"));
        return;
    }
    if (!isConnected()) {
        NF_LOG(QStringLiteral("channel not connect"));
        return;
    }
    if (task->getTaskId() == 0) {
        task->setTaskId(newTaskId());
        NF_LOG(QStringLiteral("need create new id by task, tasktname=%1")
                   .arg(QString::fromLatin1(task->metaObject()->className())));
    }
    task->setStartTime(getServerTime());
    m_taskManager->addTask(task);
}

qint64 ConnectChannel::newTaskId()
{
    return m_seedCreator ? m_seedCreator->createId() : 0;
}

bool ConnectChannel::findFileInfoByFildId(const QString &fileId, NearFileInfo *fileInfo, bool *isSender) const
{
    if (!fileInfo) {
        NF_LOG(QStringLiteral("fileInfo is null"));
        return false;
    }
    return m_files.findByFileId(fileId, fileInfo, isSender);
}

bool ConnectChannel::findFileInfoByOwnerId(const QString &ownerId, NearFileInfo *fileInfo, bool *isSender) const
{
    if (!fileInfo) {
        NF_LOG(QStringLiteral("fileInfo is null"));
        return false;
    }
    return m_files.findByOwnerId(ownerId, fileInfo, isSender);
}

std::shared_ptr<Task> ConnectChannel::findTaskByFildId(const QString &fileId) const
{
    NearFileInfo fileInfo;
    if (!findFileInfoByFildId(fileId, &fileInfo)) {
        NF_LOG(QStringLiteral("error fileid = %1").arg(fileId));
        return {};
    }
    return m_taskManager ? m_taskManager->findTask(fileInfo.taskId) : nullptr;
}

std::shared_ptr<Task> ConnectChannel::findTaskById(qint64 taskId) const
{
    return m_taskManager ? m_taskManager->findTask(taskId) : nullptr;
}

QString ConnectChannel::getPeerIp() const
{
    return m_socket ? m_socket->peerAddress() : QString();
}

quint16 ConnectChannel::getPeerPort() const
{
    return m_socket ? m_socket->peerPort() : 0;
}

bool ConnectChannel::hasTasks() const
{
    return m_taskManager && m_taskManager->taskCount() > 0;
}

bool ConnectChannel::isConnected() const
{
    return m_connectHandler && m_connectHandler->isConnected();
}

void ConnectChannel::ping(qint32 timeoutMs)
{
    if (!isConnected()) {
        NF_LOG(QStringLiteral("channel not connect"));
        return;
    }
    m_connectHandler->sendPingMessage(timeoutMs);
}

qint64 ConnectChannel::getServerTime() const
{
    return m_admission.serverTime();
}

void ConnectChannel::sendPackageTimeout(qint64 taskId)
{
    // The report below may make the manager let go of us; stay alive until we return. A
    // channel already let go of has nothing left to time out.
    const std::shared_ptr<ConnectChannel> self = weak_from_this().lock();
    if (!self)
        return;
    NF_LOG(QStringLiteral("track package timeout taskid = %1").arg(taskId));
    NF_LOG(QStringLiteral("package time out, taskid = %1").arg(taskId));
    m_sendPath.onTimedOut(taskId);
    if (m_taskManager)
        m_taskManager->onTaskTimeout(taskId);
    if (m_connectHandler)
        m_connectHandler->notifySocketReply(SocketFailed, SocketTimeout);
}

void ConnectChannel::onSendTaskData(qlonglong taskId)
{
    m_sendPath.onWriteBegun(taskId);
    if (m_signalObject)
        Q_EMIT m_signalObject->sendTask(taskId);
}

void ConnectChannel::onSendTaskDataFinish(qlonglong taskId)
{
    m_sendPath.onWritten(taskId);
    if (m_signalObject)
        Q_EMIT m_signalObject->sendTaskFinish(taskId);
}

void ConnectChannel::onSuspend()
{
    m_admission.startAuth();
}

void ConnectChannel::onPackageReady(std::shared_ptr<BasePackage> package)
{
    // Delivered from the event loop, queued from the pass that cut it: it may arrive after the
    // manager let go of the channel, which then only waits for its deletion.
    const std::shared_ptr<ConnectChannel> self = weak_from_this().lock();
    if (!self)
        return;
    m_sinceLastPackage.restart();
    if (m_protocolHandlerController)
        m_protocolHandlerController->handleProtocol(self, package);
    else
        NF_LOG(QStringLiteral("handler cotnroller is null"));
    m_receivePath.packageHandled(package.get());
}

void ConnectChannel::onUpdateToken(TokenInfo info)
{
    const ChannelAdmission::Token token = m_admission.publish(info);
    if (token == ChannelAdmission::Token::Unusable) {
        onUpdateTokenFail();
        return;
    }
    if (token == ChannelAdmission::Token::First)
        Q_EMIT peerAdmitted();
    m_receivePath.setKey(info);
    if (m_sendPath.queue())
        m_sendPath.queue()->resume(info);
}

void ConnectChannel::onUpdateTokenFail()
{
    const std::shared_ptr<ConnectChannel> self = weak_from_this().lock();
    if (!self)
        return;
    if (!m_connectHandler || !m_observerCenter) {
        NF_LOG(QStringLiteral("connect handler or center is null"));
        return;
    }
    m_connectHandler->notifySocketReply(SocketFailed, SocketTokenUpdateFailed);
    NF_LOG(QStringLiteral("token update failed"));
}

void ConnectChannel::onConnectChannel()
{
    if (!m_isServer) {
        initWhenConnect();
        std::weak_ptr<ConnectChannel> weakSelf = weak_from_this();
        QTimer::singleShot(0, this, [weakSelf]() {
            std::shared_ptr<ConnectChannel> self = weakSelf.lock();
            if (!self)
                return;
            NF_LOG(QStringLiteral("first pinging"));
            self->ping(self->m_timeoutMs);
        });
        NF_LOG(QStringLiteral("socket connect ip = %1, port = %2").arg(getPeerIp()).arg(getPeerPort()));
    }
    NF_LOG(QString());
}

void ConnectChannel::onRecieveHostVersion(qint8 version)
{
    if (m_hostVersion != 0)
        return;
    NF_LOG(QStringLiteral("host version = %1").arg(version));
    // A version byte that reads negative tells nothing: it stays unknown.
    m_hostVersion = qBound(qint8(0), version, maxHostVersion);
    // The version picks the block reader's pacing, so the reader waits for a known one; once
    // made it is never replaced under the files registered with it.
    if (m_hostVersion != 0)
        m_files.makeSender(*this, m_hostVersion);
}

void ConnectChannel::stopWorkers()
{
    m_files.stop();
    m_receivePath.stopWorker();
    // A shared worker goes on serving other channels; our queued work finds us gone.
    m_sendPath.giveBackThread(m_threadPoolManager);
}

void ConnectChannel::unInit()
{
    if (m_connectHandler) {
        NF_LOG(QStringLiteral("connectChannel unInit"));
        disconnect(m_connectHandler.get(), nullptr, this, nullptr);
        m_connectHandler->unInit();
        m_connectHandler.reset();
    }
    if (m_taskManager) {
        NF_LOG(QStringLiteral("taskmanager unInit"));
        m_taskManager->unInit();
        m_taskManager.reset();
    }
    m_sendPath.stopController();
    if (m_receivePath.controller())
        disconnect(m_receivePath.controller(), nullptr, this, nullptr);
    m_receivePath.stop();
    // The send thread stops before the pool that handed it out is let go of.
    stopWorkers();
    if (AuthCheckHelper *auth = m_admission.helper())
        disconnect(auth, nullptr, this, nullptr);
    m_threadPoolManager.reset();
    m_socket.reset();
    m_seedCreator.reset();
    m_observerCenter.reset();
    m_files.reset();
    m_protocolHandlerController.reset();
    m_sendPath.closeQueue();
    m_fileInfoProcess.reset();
    m_sendPath.resetTracker();
    m_admission.release();
    // The carrier lives as long as the channel, so it is never deleted inside its own signal;
    // from here on what is emitted on it reaches nobody.
    m_signalObject->disconnect();
    NF_LOG(QStringLiteral("connectChannel uninit end"));
}

} // namespace Nearfield
