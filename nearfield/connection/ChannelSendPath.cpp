#include "nearfield/connection/ChannelSendPath.h"

#include "nearfield/connection/AdaptDataPackage.h"
#include "nearfield/connection/NearfieldPackage.h"
#include "nearfield/connection/PackageTrackHelper.h"
#include "nearfield/connection/SendOrderQueue.h"
#include "nearfield/connection/SocketSendController.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/core/ThreadPoolManager_p.h"

namespace Nearfield {

ChannelSendPath::ChannelSendPath(SendQueueRoom::Hooks roomHooks)
    : m_room(std::move(roomHooks))
{
}

ChannelSendPath::~ChannelSendPath() = default;

bool ChannelSendPath::makeController(const std::shared_ptr<ClientSocket> &socket)
{
    if (m_controller)
        return false;
    m_controller = SocketSendController::create(socket);
    return true;
}

bool ChannelSendPath::makeQueue(const std::shared_ptr<ThreadPoolManager> &pool, qint64 capBytes,
                                int watchdogIntervalMs, const QString &peerIp, quint16 peerPort)
{
    if (m_queue)
        return false;
    if (!pool) {
        NF_LOG(QStringLiteral("threadpoolmanager is null"));
        return false;
    }
    m_thread = pool->getThread(WorkerRole::Send);
    m_queue = SendOrderQueue::create(m_controller, m_thread);
    m_queue->setThreadShared(true);
    m_queue->setCapBytes(capBytes);
    m_room.setQueue(m_queue, capBytes, watchdogIntervalMs, peerIp, peerPort);
    return true;
}

std::shared_ptr<NearfieldPackage> ChannelSendPath::packageFor(qint32 headerType,
                                                              const std::shared_ptr<AdaptDataPackage> &adapt,
                                                              qint64 taskId)
{
    std::shared_ptr<NearfieldPackage> package = NearObjectManager::instance()->getFree<NearfieldPackage>();
    if (!package) {
        NF_LOG(QStringLiteral("package is null"));
        return nullptr;
    }
    const ProtocolType type = protocolTypeFromWire(headerType);
    package->setCancelFlag(adapt->getCancelFlag());
    package->setTaskId(taskId);
    package->setHeaderType(type);
    package->setAdaptPackage(adapt);
    package->setNeedAuth(type != ProtocolType::Auth && type != ProtocolType::Pong && type != ProtocolType::Ping);
    package->setEncrypted(adapt->getEncrypt());
    if (!m_queue) {
        NF_LOG(QStringLiteral("send queue is null, taskId = %1").arg(taskId));
        return nullptr;
    }
    if (type == ProtocolType::Pong) {
        if (m_pongQueued) {
            // Any pong ends the peer's ping, whatever its id: the one waiting answers this too.
            NF_LOG(QStringLiteral("pong still queued, taskId = %1").arg(taskId));
            return nullptr;
        }
        m_pongQueued = true;
        m_queuedPongId = taskId;
    }
    return package;
}

void ChannelSendPath::setTracker(std::unique_ptr<PackageTrackHelper> tracker)
{
    m_tracker = std::move(tracker);
}

void ChannelSendPath::send(qint32 headerType, const std::shared_ptr<AdaptDataPackage> &adapt, qint64 taskId)
{
    const std::shared_ptr<NearfieldPackage> package = packageFor(headerType, adapt, taskId);
    if (!package)
        return;
    // Tracked before the push: a package the queue drops at once takes its track with it.
    if (adapt->getTimeout() > 0 && m_tracker) {
        m_tracker->addTrack(taskId, adapt->getTimeout());
        m_tracker->startTrack(taskId);
    }
    m_queue->push(adapt->getOrder(), package);
}

void ChannelSendPath::waitForRoom(qint64 taskId, int timeoutMs, qint64 bytes)
{
    if (!m_queue)
        return;
    if (timeoutMs > 0 && m_tracker) {
        m_tracker->addTrack(taskId, timeoutMs);
        m_tracker->startTrack(taskId);
    }
    m_room.wait(taskId, bytes);
}

void ChannelSendPath::onWriteBegun(qint64 taskId)
{
    if (m_tracker)
        m_tracker->startTrack(taskId);
}

void ChannelSendPath::onWritten(qint64 taskId)
{
    onWillNotLeave(taskId);
    // The peer takes what we send: a full queue that drains slowly is no reason to drop it.
    m_room.onPackageLeft();
}

void ChannelSendPath::onWillNotLeave(qint64 taskId)
{
    if (m_pongQueued && taskId == m_queuedPongId)
        m_pongQueued = false;
    if (m_tracker)
        m_tracker->removeTrack(taskId);
}

void ChannelSendPath::onTimedOut(qint64 taskId)
{
    if (m_tracker)
        m_tracker->removeTrack(taskId);
    m_room.forget(taskId);
}

void ChannelSendPath::stopController()
{
    if (!m_controller)
        return;
    NF_LOG(QStringLiteral("sender unInit"));
    m_controller->unInit();
    m_controller.reset();
}

void ChannelSendPath::giveBackThread(const std::weak_ptr<ThreadPoolManager> &pool)
{
    ThreadPoolManager::giveBack(pool, m_thread);
    m_thread.reset();
}

void ChannelSendPath::closeQueue()
{
    if (m_queue) {
        m_queue->close();
        m_queue.reset();
    }
    m_room.clear();
}

void ChannelSendPath::resetTracker()
{
    m_tracker.reset();
}

} // namespace Nearfield
