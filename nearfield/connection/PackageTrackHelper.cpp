#include "nearfield/connection/PackageTrackHelper.h"

#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/core/DeleteLater_p.h"
#include "nearfield/core/NearfieldLog_p.h"

#include <QTimer>

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

namespace Nearfield {

PackageTrackHelper::PackageTrackHelper(std::weak_ptr<ConnectChannel> channel)
    : m_channel(std::move(channel))
    , m_tracks(std::make_shared<Tracks>())
    , m_timer(makeDeleteLaterShared(new QTimer()))
{
    m_timer->setSingleShot(true);
    const std::weak_ptr<Tracks> weakTracks = m_tracks;
    const std::weak_ptr<ConnectChannel> weakChannel = m_channel;
    QTimer *timer = m_timer.get();
    QObject::connect(timer, &QTimer::timeout, timer, [weakTracks, weakChannel, timer] {
        const std::shared_ptr<Tracks> tracks = weakTracks.lock();
        if (!tracks || !tracks->alive)
            return;
        expire(tracks, weakChannel, timer);
    });
}

PackageTrackHelper::~PackageTrackHelper()
{
    m_tracks->alive = false;
    m_timer->stop();
}

qint64 PackageTrackHelper::nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void PackageTrackHelper::addTrack(qint64 taskId, int timeoutMs)
{
    if (m_tracks->byId.count(taskId)) {
        NF_LOG(QStringLiteral("pack taskid repeat taskId=%1").arg(taskId));
        return;
    }
    m_tracks->byId.emplace(taskId, Tracks::Track{timeoutMs, -1});
}

void PackageTrackHelper::removeTrack(qint64 taskId)
{
    // The timer is left as it is: when it fires with nothing due it watches the next deadline.
    const auto found = m_tracks->byId.find(taskId);
    if (found == m_tracks->byId.end())
        return;
    if (found->second.deadlineMs >= 0)
        m_tracks->deadlines.erase({found->second.deadlineMs, taskId});
    m_tracks->byId.erase(found);
}

void PackageTrackHelper::startTrack(qint64 taskId)
{
    const auto found = m_tracks->byId.find(taskId);
    if (found == m_tracks->byId.end() || found->second.deadlineMs >= 0)
        return;
    const qint64 deadline = nowMs() + std::max(0, found->second.timeoutMs);
    found->second.deadlineMs = deadline;
    m_tracks->deadlines.emplace(deadline, taskId);
    // Only a deadline nearer than the one watched moves the timer.
    if (!m_timer->isActive() || m_timer->remainingTime() > deadline - nowMs())
        watchNearest(*m_tracks, *m_timer);
}

bool PackageTrackHelper::isTracked(qint64 taskId) const
{
    return m_tracks->byId.count(taskId) != 0;
}

void PackageTrackHelper::watchNearest(const Tracks &tracks, QTimer &timer)
{
    if (tracks.deadlines.empty()) {
        timer.stop();
        return;
    }
    const qint64 wait = std::max<qint64>(0, tracks.deadlines.begin()->first - nowMs());
    timer.start(int(std::min<qint64>(wait, std::numeric_limits<int>::max())));
}

void PackageTrackHelper::expire(const std::shared_ptr<Tracks> &tracks, const std::weak_ptr<ConnectChannel> &channel,
                                QTimer *timer)
{
    // Each track times out once: taken out before anyone is told, since a report may add,
    // remove or end everything.
    const qint64 now = nowMs();
    std::vector<qint64> due;
    while (!tracks->deadlines.empty() && tracks->deadlines.begin()->first <= now) {
        const qint64 taskId = tracks->deadlines.begin()->second;
        tracks->deadlines.erase(tracks->deadlines.begin());
        tracks->byId.erase(taskId);
        due.push_back(taskId);
    }
    for (qint64 taskId : due) {
        const std::shared_ptr<ConnectChannel> strong = channel.lock();
        if (!strong || !tracks->alive)
            return;
        strong->sendPackageTimeout(taskId);
    }
    if (tracks->alive)
        watchNearest(*tracks, *timer);
}

bool PackageTrackHelper::isRunning(qint64 taskId) const
{
    const auto found = m_tracks->byId.find(taskId);
    return found != m_tracks->byId.end() && found->second.deadlineMs >= 0;
}

} // namespace Nearfield
