#pragma once

#include <QtGlobal>

#include <map>
#include <memory>

namespace Nearfield {

class ConnectChannel;
class KTimerHandler;

// Time-outs of a channel's packages, by package task id. A package's clock starts only when
// its write begins, so a package still waiting in the queue never times out. Main thread.
class PackageTrackHelper
{
public:
    explicit PackageTrackHelper(std::weak_ptr<ConnectChannel> channel);
    ~PackageTrackHelper();
    PackageTrackHelper(const PackageTrackHelper &) = delete;
    PackageTrackHelper &operator=(const PackageTrackHelper &) = delete;

    // A second track of the same id keeps the first timer.
    void addTrack(qint64 taskId, int timeoutMs);
    void removeTrack(qint64 taskId);
    // Starts the package's timer when it is tracked and not running yet.
    void startTrack(qint64 taskId);
    bool isTracked(qint64 taskId) const;
    // Whether the package's clock runs (its write began), so a test need not wait it out.
    bool isRunning(qint64 taskId) const;

private:
    std::weak_ptr<ConnectChannel> m_channel;
    std::map<qint64, std::shared_ptr<KTimerHandler>> m_tracks;
};

} // namespace Nearfield
