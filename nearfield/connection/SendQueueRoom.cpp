#include "nearfield/connection/SendQueueRoom.h"

#include "nearfield/connection/SendOrderQueue.h"
#include "nearfield/core/DeleteLater_p.h"
#include "nearfield/core/NearfieldLog_p.h"

#include <QTimer>

namespace Nearfield {

SendQueueRoom::SendQueueRoom(Hooks hooks)
    : m_hooks(std::move(hooks))
{
}

SendQueueRoom::~SendQueueRoom()
{
    // The timer waits for the event loop to be deleted; it must not fire after us.
    stopOverCapTimer();
}

void SendQueueRoom::setQueue(const std::shared_ptr<SendOrderQueue> &queue, qint64 capBytes, int watchdogIntervalMs,
                             const QString &peerIp, quint16 peerPort)
{
    m_queue = queue;
    m_capBytes = capBytes;
    m_watchdogIntervalMs = watchdogIntervalMs;
    m_peerIp = peerIp;
    m_peerPort = peerPort;
}

bool SendQueueRoom::queueTakesOwn() const
{
    // Without a queue the package is refused where it is queued, as before.
    return !m_queue || m_queue->hasRoom();
}

bool SendQueueRoom::hasRoom() const
{
    return queueTakesOwn() && (m_waiters.empty() || m_startingWaiters);
}

qint64 SendQueueRoom::queuedBytes() const
{
    return m_queue ? m_queue->queuedBytes() : 0;
}

void SendQueueRoom::wait(qint64 taskId, qint64 bytes)
{
    if (!m_queue)
        return;
    m_waiters.emplace_back(taskId, bytes);
    m_waitingBytes += bytes;
    m_queue->wantRoom();
    update();
}

void SendQueueRoom::forget(qint64 taskId)
{
    for (auto it = m_waiters.begin(); it != m_waiters.end(); ++it) {
        if (it->first == taskId) {
            m_waitingBytes -= it->second;
            m_waiters.erase(it);
            update();
            return;
        }
    }
}

void SendQueueRoom::onRoom()
{
    m_startingWaiters = true;
    // A start may end the channel, which clears the waiters.
    while (!m_waiters.empty() && queueTakesOwn()) {
        const qint64 taskId = m_waiters.front().first;
        m_waitingBytes -= m_waiters.front().second;
        m_waiters.pop_front();
        if (m_hooks.startTask)
            m_hooks.startTask(taskId);
    }
    m_startingWaiters = false;
    if (!m_waiters.empty() && m_queue)
        m_queue->wantRoom();
    update();
}

void SendQueueRoom::update()
{
    // A few small messages waiting behind file blocks leave the peer read: two hosts sending
    // files both ways must keep reading each other.
    const bool pause = m_queue && (m_queue->isOverCap() || m_queue->queuedBytes() + m_waitingBytes > m_capBytes);
    if (m_hooks.pauseReading)
        m_hooks.pauseReading(pause);
    if (!pause) {
        stopOverCapTimer();
        return;
    }
    if (m_overCapTimer)
        return;
    NF_LOG(QStringLiteral("send queue over its cap, reading paused, ip = %1 port = %2").arg(m_peerIp).arg(m_peerPort));
    m_overCapTimer = makeDeleteLaterShared(new QTimer());
    m_overCapTimer->setSingleShot(true);
    const std::function<void()> report = m_hooks.overCapTooLong;
    QObject::connect(m_overCapTimer.get(), &QTimer::timeout, m_overCapTimer.get(), [report] {
        if (report)
            report();
    });
    m_overCapTimer->start(m_watchdogIntervalMs);
}

void SendQueueRoom::onPackageLeft()
{
    if (m_overCapTimer && m_overCapTimer->isActive())
        m_overCapTimer->start(m_watchdogIntervalMs);
}

void SendQueueRoom::clear()
{
    m_queue.reset();
    m_waiters.clear();
    m_waitingBytes = 0;
    stopOverCapTimer();
}

void SendQueueRoom::stopOverCapTimer()
{
    if (m_overCapTimer)
        m_overCapTimer->stop();
    m_overCapTimer.reset();
}

} // namespace Nearfield
