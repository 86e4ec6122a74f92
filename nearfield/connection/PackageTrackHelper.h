#pragma once

#include <QtGlobal>

#include <map>
#include <memory>
#include <set>
#include <utility>

class QTimer;

namespace Nearfield {

class ConnectChannel;

// Time-outs of a channel's packages, by package task id. A package's clock starts only when
// its write begins, so a package still waiting in the queue never times out. Main thread.
// One timer serves every package of the channel: it watches the nearest deadline, so a
// message costs no timer object of its own.
class PackageTrackHelper
{
public:
    explicit PackageTrackHelper(std::weak_ptr<ConnectChannel> channel);
    ~PackageTrackHelper();
    PackageTrackHelper(const PackageTrackHelper &) = delete;
    PackageTrackHelper &operator=(const PackageTrackHelper &) = delete;

    // A second track of the same id keeps the first.
    void addTrack(qint64 taskId, int timeoutMs);
    void removeTrack(qint64 taskId);
    // Starts the package's clock when it is tracked and not running yet.
    void startTrack(qint64 taskId);
    bool isTracked(qint64 taskId) const;
    // Whether the package's clock runs (its write began), so a test need not wait it out.
    bool isRunning(qint64 taskId) const;

private:
    // Shared with the timer's slot, which may outlive the helper while it reports.
    struct Tracks
    {
        struct Track
        {
            int timeoutMs = 0;
            qint64 deadlineMs = -1; // -1 until the clock starts
        };
        std::map<qint64, Track> byId;
        std::set<std::pair<qint64, qint64>> deadlines; // (deadline, task id) of started tracks
        bool alive = true;
    };

    static qint64 nowMs();
    // Reports every package whose deadline has passed, then watches the next one.
    // The timer outlives every call that finds the tracks alive: the helper owns both.
    static void expire(const std::shared_ptr<Tracks> &tracks, const std::weak_ptr<ConnectChannel> &channel,
                       QTimer *timer);
    static void watchNearest(const Tracks &tracks, QTimer &timer);

    std::weak_ptr<ConnectChannel> m_channel;
    std::shared_ptr<Tracks> m_tracks;
    // Deleted through the event loop: the expiry may end the channel, and this helper with
    // it, from inside the timer's own signal.
    std::shared_ptr<QTimer> m_timer;
};

} // namespace Nearfield
