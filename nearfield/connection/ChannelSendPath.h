#pragma once

#include "nearfield/connection/SendQueueRoom.h"

#include <QString>
#include <QtGlobal>

#include <memory>

namespace Nearfield {

class AdaptDataPackage;
class ClientSocket;
class NearfieldPackage;
class NearfieldThread;
class PackageTrackHelper;
class SendOrderQueue;
class SocketSendController;
class ThreadPoolManager;

// A channel's way out: the send controller on its socket, the send queue with the worker the
// pool lends it, the room the host's own packages wait for, at most one pong waiting, and the
// clocks of the packages that must leave in time.
// Owned by its channel, which connects the parts' signals; main thread only.
class ChannelSendPath
{
public:
    explicit ChannelSendPath(SendQueueRoom::Hooks roomHooks);
    ~ChannelSendPath();

    ChannelSendPath(const ChannelSendPath &) = delete;
    ChannelSendPath &operator=(const ChannelSendPath &) = delete;

    // Made once: true when this call made it.
    bool makeController(const std::shared_ptr<ClientSocket> &socket);
    // Made once, behind the controller, on a send worker of the pool: true when this call made it.
    bool makeQueue(const std::shared_ptr<ThreadPoolManager> &pool, qint64 capBytes, int watchdogIntervalMs,
                   const QString &peerIp, quint16 peerPort);
    const std::shared_ptr<SocketSendController> &controller() const { return m_controller; }
    const std::shared_ptr<SendOrderQueue> &queue() const { return m_queue; }
    SendQueueRoom &room() { return m_room; }
    const SendQueueRoom &room() const { return m_room; }
    void setTracker(std::unique_ptr<PackageTrackHelper> tracker);
    const PackageTrackHelper *tracker() const { return m_tracker.get(); }

    // Queues the body under the id; one with a time-out is tracked from now, so a package that
    // waits behind a peer that never reads expires too.
    void send(qint32 headerType, const std::shared_ptr<AdaptDataPackage> &adapt, qint64 taskId);
    // The task queues about bytes once there is room; its time-out (when above 0) runs from now.
    void waitForRoom(qint64 taskId, int timeoutMs, qint64 bytes);
    // The write of the package began.
    void onWriteBegun(qint64 taskId);
    // The package was written in full.
    void onWritten(qint64 taskId);
    // The package will not leave: its clock stops, so it does not time out later.
    void onWillNotLeave(qint64 taskId);
    // Its time ran out: it is no longer tracked nor waits for room.
    void onTimedOut(qint64 taskId);

    void stopController();
    // The send worker goes back to the pool; a shared one goes on serving other channels.
    void giveBackThread(const std::weak_ptr<ThreadPoolManager> &pool);
    void closeQueue();
    void resetTracker();

private:
    // The package that carries the body under the id, or none when it is not to be queued: no
    // queue, or a pong waits already (a conforming peer has one ping outstanding, and a peer
    // that pings without reading must not grow the queue).
    std::shared_ptr<NearfieldPackage> packageFor(qint32 headerType, const std::shared_ptr<AdaptDataPackage> &adapt,
                                                 qint64 taskId);

    std::shared_ptr<SocketSendController> m_controller;
    std::shared_ptr<SendOrderQueue> m_queue;
    std::shared_ptr<NearfieldThread> m_thread;
    SendQueueRoom m_room;
    std::unique_ptr<PackageTrackHelper> m_tracker;
    bool m_pongQueued = false;
    qint64 m_queuedPongId = 0;
};

} // namespace Nearfield
