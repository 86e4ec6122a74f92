#include "nearfield/connection/ConnectChannel.h"

#include "nearfield/connection/AdaptDataPackage.h"
#include "nearfield/connection/AuthCheckHelper.h"
#include "nearfield/connection/ClientSocket.h"
#include "nearfield/connection/Task.h"
#include "nearfield/core/DeleteLater_p.h"
#include "nearfield/connection/NearAuthRequester.h"
#include "nearfield/connection/NearfieldConnectHandler.h"
#include "nearfield/connection/NearfieldPackProcesser.h"
#include "nearfield/connection/NearfieldPackage.h"
#include "nearfield/connection/NearfieldProtocolAdapt.h"
#include "nearfield/connection/NearfieldUnPackProcesser.h"
#include "nearfield/connection/PackageTrackHelper.h"
#include "nearfield/connection/ProtocolHandlerController.h"
#include "nearfield/connection/SendOrderQueue.h"
#include "nearfield/connection/SocketInfo.h"
#include "nearfield/connection/SocketReciveController.h"
#include "nearfield/connection/SocketSendController.h"
#include "nearfield/connection/TaskManager.h"
#include "nearfield/core/CommonSignalObject_p.h"
#include "nearfield/core/NearFileInfo.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/core/NearfieldObserverCenter_p.h"
#include "nearfield/core/SeedCreator_p.h"
#include "nearfield/core/SocketReplyImpl_p.h"
#include "nearfield/core/ThreadPoolManager_p.h"
#include "nearfield/transfer/FileTransferController.h"
#include "nearfield/transfer/FileWriteController.h"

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
    , m_signalObject(makeDeleteLaterShared(new CommonSignalObject()))
{
    registerChannelTypes();
    m_sinceLastPackage.start();
}

ConnectChannel::ConnectChannel()
    : m_signalObject(makeDeleteLaterShared(new CommonSignalObject()))
{
    registerChannelTypes();
    m_sinceLastPackage.start();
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
    m_packageTrackHelper = std::make_unique<PackageTrackHelper>(weak_from_this());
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

    m_authCheckHelper = makeDeleteLaterShared(new AuthCheckHelper(weak_from_this(), verifyType));
    m_authCheckHelper->setWatchdogIntervalMs(m_watchdogIntervalMs);
    m_authCheckHelper->init(sessionId, userString);
    connect(m_authCheckHelper.get(), &AuthCheckHelper::updateToken, this, &ConnectChannel::onUpdateToken);
    connect(m_authCheckHelper.get(), &AuthCheckHelper::updateTokenFailed, this, &ConnectChannel::onUpdateTokenFail);
    connect(m_authCheckHelper.get(), &AuthCheckHelper::refusingPeer, this, [this] {
        if (m_connectHandler)
            m_connectHandler->setEndReason(SocketTokenUpdateFailed);
    });

    if (!initSocketConnect(ip, port, timeoutMs)) {
        NF_LOG(QStringLiteral("init socket connect is failed"));
        return false;
    }
    m_protocolHandlerController = std::make_unique<ProtocolHandlerController>(services->commonBodyHandlers);
    // An accepted connection that is not admitted in time is closed, whatever it sends meanwhile.
    if (m_isServer)
        m_authCheckHelper->armWatchdog(services->admissionLeftMs);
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
    if (!m_sendController) {
        m_sendController = SocketSendController::create(m_socket);
        connect(m_sendController.get(), &SocketSendController::sendTaskData, this, &ConnectChannel::onSendTaskData);
        connect(m_sendController.get(), &SocketSendController::sendTaskDataFinish, this,
                &ConnectChannel::onSendTaskDataFinish);
        m_sendController->init();
    }

    if (!m_reciveController) {
        m_reciveController = SocketReciveController::create(m_socket);
        m_reciveController->setStallIntervalMs(m_watchdogIntervalMs);
        auto unpacker = std::make_unique<NearfieldUnPackProcesser>();
        m_unpacker = unpacker.get();
        m_reciveController->addProtocolAdapt(std::make_shared<NearfieldProtocolAdapt>(std::move(unpacker)));
        m_reciveController->init(m_threadPoolManager);
        connect(m_reciveController.get(), &SocketReciveController::packageReady, this, &ConnectChannel::onPackageReady);
    }

    if (!m_sendOrderQueue) {
        if (!m_threadPoolManager) {
            NF_LOG(QStringLiteral("threadpoolmanager is null"));
        } else {
            m_sendThread = m_threadPoolManager->getThread(WorkerRole::Send);
            m_sendOrderQueue =
                SendOrderQueue::create(m_sendController, m_sendThread);
            m_sendOrderQueue->setThreadShared(true);
            m_sendOrderQueue->setCapBytes(m_queueCapBytes);
            connect(m_sendOrderQueue.get(), &SendOrderQueue::overCap, this, &ConnectChannel::updateQueuePause);
            connect(m_sendOrderQueue.get(), &SendOrderQueue::roomAvailable, this, &ConnectChannel::onQueueRoom);
            // Queued: an authentication round that fails at once ends the channel, and the
            // queue must not be released while it is still emitting.
            connect(m_sendOrderQueue.get(), &SendOrderQueue::suspend, this, &ConnectChannel::onSuspend,
                    Qt::QueuedConnection);
            // A package the queue lets go of unsent fails its task like a failed write.
            connect(m_sendOrderQueue.get(), &SendOrderQueue::packageDropped, m_signalObject.get(),
                    &CommonSignalObject::sendTaskFailed);
            connect(m_sendController.get(), &SocketSendController::sendTaskDataFailed, m_signalObject.get(),
                    &CommonSignalObject::sendTaskFailed);
            connect(m_signalObject.get(), &CommonSignalObject::sendTaskFailed, this, [this](qlonglong taskId) {
                onFrameDone(taskId);
                // Its clock runs from queueing: a package that will not leave must not time out later.
                if (m_packageTrackHelper)
                    m_packageTrackHelper->removeTrack(taskId);
            });
        }
    }

    if (!m_taskManager) {
        m_taskManager = makeDeleteLaterShared(new TaskManager());
        m_taskManager->init(m_signalObject.get());
        connect(m_taskManager.get(), &TaskManager::tooManyUnknownAcks, this,
                [this] { abortConnection(QStringLiteral("too many acknowledgements for unknown tasks")); });
    }

    if (!m_fileWriteController) {
        m_fileWriteController = makeDeleteLaterShared(new FileWriteController());
        m_fileWriteController->init(m_threadPoolManager, m_downloadPath);
        m_fileWriteController->setDownloadBudget(m_downloadBudget, getPeerIp());
        const std::weak_ptr<SocketReciveController> receiver = m_reciveController;
        m_fileWriteController->setInputWaiting([receiver] {
            const std::shared_ptr<SocketReciveController> controller = receiver.lock();
            return controller && controller->hasInputWaiting();
        });
        // Blocks wait for a slow disk in memory: the peer is not read until the writer caught up.
        connect(m_fileWriteController.get(), &FileWriteController::diskBacklog, this, [this](bool behind) {
            if (m_reciveController)
                m_reciveController->setReadingPausedForDisk(behind);
        });
    }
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
    std::shared_ptr<NearfieldPackage> package = NearObjectManager::instance()->getFree<NearfieldPackage>();
    if (!package) {
        NF_LOG(QStringLiteral("package is null"));
        return;
    }
    const qint64 taskId = adapt->getTaskId() != 0 ? adapt->getTaskId() : newTaskId();
    const ProtocolType type = protocolTypeFromWire(headerType);
    package->setCancelFlag(adapt->getCancelFlag());
    package->setTaskId(taskId);
    package->setHeaderType(type);
    package->setAdaptPackage(adapt);
    package->setNeedAuth(type != ProtocolType::Auth && type != ProtocolType::Pong && type != ProtocolType::Ping);
    package->setEncrypted(adapt->getEncrypt());
    if (!m_sendOrderQueue) {
        NF_LOG(QStringLiteral("send queue is null, taskId = %1").arg(taskId));
        return;
    }
    if (type == ProtocolType::Pong) {
        if (m_pongQueued) {
            // Any pong ends the peer's ping, whatever its id: the one waiting answers this too.
            NF_LOG(QStringLiteral("pong still queued, taskId = %1").arg(taskId));
            return;
        }
        m_pongQueued = true;
        m_queuedPongId = taskId;
    }
    // Tracked before the push: a package the queue drops at once takes its track with it.
    if (adapt->getTimeout() > 0 && m_packageTrackHelper) {
        m_packageTrackHelper->addTrack(taskId, adapt->getTimeout());
        // Counted from queueing: a package that waits behind a peer that never reads expires too.
        m_packageTrackHelper->startTrack(taskId);
    }
    m_sendOrderQueue->push(adapt->getOrder(), package);
}

bool ConnectChannel::queueTakesOwn() const
{
    // Without a queue the package is refused where it is queued, as before.
    return !m_sendOrderQueue || m_sendOrderQueue->hasRoom();
}

bool ConnectChannel::hasQueueRoom() const
{
    // Tasks that waited go first.
    return queueTakesOwn() && (m_roomWaiters.empty() || m_startingWaiters);
}

qint64 ConnectChannel::queuedBytes() const
{
    return m_sendOrderQueue ? m_sendOrderQueue->queuedBytes() : 0;
}

void ConnectChannel::waitForQueueRoom(qint64 taskId, int timeoutMs, qint64 bytes)
{
    if (!m_sendOrderQueue)
        return;
    if (timeoutMs > 0 && m_packageTrackHelper) {
        m_packageTrackHelper->addTrack(taskId, timeoutMs);
        m_packageTrackHelper->startTrack(taskId);
    }
    m_roomWaiters.emplace_back(taskId, bytes);
    m_waitingBytes += bytes;
    m_sendOrderQueue->wantRoom();
    updateQueuePause();
}

void ConnectChannel::forgetWaiter(qint64 taskId)
{
    for (auto it = m_roomWaiters.begin(); it != m_roomWaiters.end(); ++it) {
        if (it->first == taskId) {
            m_waitingBytes -= it->second;
            m_roomWaiters.erase(it);
            updateQueuePause();
            return;
        }
    }
}

void ConnectChannel::onQueueRoom()
{
    // A start may make the host let go of the channel.
    const std::shared_ptr<ConnectChannel> self = weak_from_this().lock();
    if (!self)
        return;
    m_startingWaiters = true;
    while (!m_roomWaiters.empty() && queueTakesOwn()) {
        const qint64 taskId = m_roomWaiters.front().first;
        m_waitingBytes -= m_roomWaiters.front().second;
        m_roomWaiters.pop_front();
        if (const std::shared_ptr<Task> task = findTaskById(taskId))
            task->start();
    }
    m_startingWaiters = false;
    if (!m_roomWaiters.empty() && m_sendOrderQueue)
        m_sendOrderQueue->wantRoom();
    updateQueuePause();
}

void ConnectChannel::updateQueuePause()
{
    // A few small messages waiting behind file blocks leave the peer read: two hosts sending
    // files both ways must keep reading each other.
    const bool pause = m_sendOrderQueue
                       && (m_sendOrderQueue->isOverCap() || m_sendOrderQueue->queuedBytes() + m_waitingBytes > m_queueCapBytes);
    if (m_reciveController)
        m_reciveController->setReadingPaused(pause);
    if (!pause) {
        stopOverCapTimer();
        return;
    }
    if (m_overCapTimer)
        return;
    NF_LOG(QStringLiteral("send queue over its cap, reading paused, ip = %1 port = %2").arg(getPeerIp()).arg(getPeerPort()));
    m_overCapTimer = makeDeleteLaterShared(new QTimer());
    m_overCapTimer->setSingleShot(true);
    connect(m_overCapTimer.get(), &QTimer::timeout, this, [this] {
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
    });
    m_overCapTimer->start(m_watchdogIntervalMs);
}

void ConnectChannel::stopOverCapTimer()
{
    if (m_overCapTimer)
        m_overCapTimer->stop();
    m_overCapTimer.reset();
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
    if (m_fileWriteController && m_fileWriteController->findFileInfoByFileId(fileId, fileInfo)) {
        if (isSender)
            *isSender = false;
        return true;
    }
    if (m_fileTransferController && m_fileTransferController->findFileInfoByFileId(fileId, fileInfo)) {
        if (isSender)
            *isSender = true;
        return true;
    }
    return false;
}

bool ConnectChannel::findFileInfoByOwnerId(const QString &ownerId, NearFileInfo *fileInfo, bool *isSender) const
{
    if (!fileInfo) {
        NF_LOG(QStringLiteral("fileInfo is null"));
        return false;
    }
    if (m_fileWriteController && m_fileWriteController->findFileInfoByOwnerId(ownerId, fileInfo)) {
        if (isSender)
            *isSender = false;
        return true;
    }
    if (m_fileTransferController && m_fileTransferController->findFileInfoByOwnerId(ownerId, fileInfo)) {
        if (isSender)
            *isSender = true;
        return true;
    }
    return false;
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
    if (!m_authCheckHelper) {
        NF_LOG(QStringLiteral("authcheckhelper is null"));
        return 0;
    }
    return NearAuthRequester::TokenCacheManager::instance()->getCachedServerTime(m_authCheckHelper->getToken());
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
    if (m_packageTrackHelper)
        m_packageTrackHelper->removeTrack(taskId);
    forgetWaiter(taskId);
    if (m_taskManager)
        m_taskManager->onTaskTimeout(taskId);
    if (m_connectHandler)
        m_connectHandler->notifySocketReply(SocketFailed, SocketTimeout);
}

void ConnectChannel::onSendTaskData(qlonglong taskId)
{
    if (m_packageTrackHelper)
        m_packageTrackHelper->startTrack(taskId);
    if (m_signalObject)
        Q_EMIT m_signalObject->sendTask(taskId);
}

void ConnectChannel::onFrameDone(qint64 taskId)
{
    if (m_pongQueued && taskId == m_queuedPongId)
        m_pongQueued = false;
}

void ConnectChannel::onSendTaskDataFinish(qlonglong taskId)
{
    onFrameDone(taskId);
    // The peer takes what we send: a full queue that drains slowly is no reason to drop it.
    if (m_overCapTimer && m_overCapTimer->isActive())
        m_overCapTimer->start(m_watchdogIntervalMs);
    if (m_packageTrackHelper)
        m_packageTrackHelper->removeTrack(taskId);
    if (m_signalObject)
        Q_EMIT m_signalObject->sendTaskFinish(taskId);
}

void ConnectChannel::onSuspend()
{
    if (m_authCheckHelper)
        m_authCheckHelper->startAuth();
}

void ConnectChannel::onPackageReady(std::shared_ptr<BasePackage> package)
{
    // Queued from the parse thread: it may arrive after the manager let go of the channel,
    // which then only waits for its deletion.
    const std::shared_ptr<ConnectChannel> self = weak_from_this().lock();
    if (!self)
        return;
    m_sinceLastPackage.restart();
    if (m_protocolHandlerController)
        m_protocolHandlerController->handleProtocol(self, package);
    else
        NF_LOG(QStringLiteral("handler cotnroller is null"));
    // The frames behind an authentication package are cut only now, with the key it installed.
    if (m_reciveController)
        m_reciveController->packageHandled(package.get());
}

void ConnectChannel::onUpdateToken(TokenInfo info)
{
    if (!NearfieldPackProcesser::isTokenUsable(info)) {
        // The queue would give up such a key before using it and ask again for ever.
        NF_LOG(QStringLiteral("token lifetime unusable, expire = %1").arg(info.expire));
        onUpdateTokenFail();
        return;
    }
    const bool first = !m_tokenPublished;
    m_tokenPublished = true;
    if (first)
        Q_EMIT peerAdmitted();
    if (m_unpacker)
        m_unpacker->setKey(info);
    if (m_sendOrderQueue)
        m_sendOrderQueue->resume(info);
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
    if (m_hostVersion == 0 || m_fileTransferController)
        return;
    m_fileTransferController = makeDeleteLaterShared(new FileTransferController(weak_from_this()));
    m_fileTransferController->init(m_threadPoolManager, m_downloadPath, m_hostVersion);
}

void ConnectChannel::stopWorkers()
{
    if (m_fileTransferController)
        m_fileTransferController->unInit();
    if (m_reciveController)
        m_reciveController->unInit();
    if (m_fileWriteController)
        m_fileWriteController->unInit();
    // A shared worker goes on serving other channels; our queued work finds us gone.
    ThreadPoolManager::giveBack(m_threadPoolManager, m_sendThread);
    m_sendThread.reset();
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
    if (m_sendController) {
        NF_LOG(QStringLiteral("sender unInit"));
        m_sendController->unInit();
        m_sendController.reset();
    }
    if (m_reciveController) {
        NF_LOG(QStringLiteral("reciver unInit"));
        disconnect(m_reciveController.get(), nullptr, this, nullptr);
        m_reciveController->unInit();
        m_reciveController.reset();
    }
    m_unpacker = nullptr;
    // The send thread stops before the pool that handed it out is let go of.
    stopWorkers();
    if (m_authCheckHelper)
        disconnect(m_authCheckHelper.get(), nullptr, this, nullptr);
    m_threadPoolManager.reset();
    m_socket.reset();
    m_seedCreator.reset();
    m_observerCenter.reset();
    m_fileWriteController.reset();
    m_fileTransferController.reset();
    m_protocolHandlerController.reset();
    m_signalObject.reset();
    if (m_sendOrderQueue) {
        m_sendOrderQueue->close();
        m_sendOrderQueue.reset();
    }
    m_fileInfoProcess.reset();
    m_roomWaiters.clear();
    m_waitingBytes = 0;
    stopOverCapTimer();
    m_packageTrackHelper.reset();
    m_authCheckHelper.reset();
    NF_LOG(QStringLiteral("connectChannel uninit end"));
}

} // namespace Nearfield
