#pragma once

#include "nearfield/core/TransferSizes_p.h"

#include <QString>
#include <QtGlobal>

#include <deque>
#include <functional>
#include <memory>

class QTimer;

namespace Nearfield {

class SendOrderQueue;

// The host's own packages waiting for room in a channel's send queue, and the peer's reading
// paused while what waits and what is queued are over the cap together: what a peer that does
// not read makes the host hold stays bounded. A peer that takes nothing for the watchdog
// interval meanwhile is reported. Owned by its channel; main thread only.
class SendQueueRoom
{
public:
    struct Hooks
    {
        // A task whose room came: its start runs again.
        std::function<void(qint64 taskId)> startTask;
        // The peer is (not) to be read.
        std::function<void(bool paused)> pauseReading;
        // Over the cap for the whole watchdog interval. It runs from the watchdog's timer.
        std::function<void()> overCapTooLong;
    };

    explicit SendQueueRoom(Hooks hooks);
    ~SendQueueRoom();

    SendQueueRoom(const SendQueueRoom &) = delete;
    SendQueueRoom &operator=(const SendQueueRoom &) = delete;

    void setQueue(const std::shared_ptr<SendOrderQueue> &queue, qint64 capBytes, int watchdogIntervalMs,
                  const QString &peerIp, quint16 peerPort);

    // Whether a package of the host's own enters the queue now; tasks that waited go first.
    bool hasRoom() const;
    qint64 queuedBytes() const;
    // The task will queue about bytes once there is room.
    void wait(qint64 taskId, qint64 bytes);
    void forget(qint64 taskId);
    // The queue has room again: the first waiters start, in order, as long as it lasts.
    void onRoom();
    // The queue went over or under its cap, or what waits for it changed.
    void update();
    // A package left: the peer takes what we send, and a full queue that drains slowly is no
    // reason to drop it.
    void onPackageLeft();
    // The channel ended: nothing waits any more and the queue is let go of.
    void clear();

private:
    bool queueTakesOwn() const;
    void stopOverCapTimer();

    Hooks m_hooks;
    std::shared_ptr<SendOrderQueue> m_queue;
    qint64 m_capBytes = Sizes::SendQueueCapBytes;
    int m_watchdogIntervalMs = Deadlines::WatchdogMs;
    QString m_peerIp;
    quint16 m_peerPort = 0;
    // By task id with the bytes they will queue, in order.
    std::deque<std::pair<qint64, qint64>> m_waiters;
    qint64 m_waitingBytes = 0;
    // Set while the first waiters are started: they go before the others, not behind them.
    bool m_startingWaiters = false;
    // Deleted through the event loop: its own time-out can end the channel.
    std::shared_ptr<QTimer> m_overCapTimer;
};

} // namespace Nearfield
