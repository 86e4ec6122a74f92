#include "nearfield/connection/PackageTrackHelper.h"

#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/core/DeleteLater_p.h"
#include "nearfield/core/KTimerHandler_p.h"
#include "nearfield/core/NearfieldLog_p.h"

namespace Nearfield {

PackageTrackHelper::PackageTrackHelper(std::weak_ptr<ConnectChannel> channel)
    : m_channel(std::move(channel))
{
}

PackageTrackHelper::~PackageTrackHelper()
{
    for (auto &track : m_tracks)
        track.second->stop();
}

void PackageTrackHelper::addTrack(qint64 taskId, int timeoutMs)
{
    if (m_tracks.count(taskId)) {
        NF_LOG(QStringLiteral("pack taskid repeat taskId=%1").arg(taskId));
        return;
    }
    // The expiry removes its own timer: deleting it through the event loop keeps the timer
    // alive until its callback has returned.
    std::shared_ptr<KTimerHandler> timer = makeDeleteLaterShared(new KTimerHandler());
    std::weak_ptr<ConnectChannel> channel = m_channel;
    timer->setup(
        nullptr,
        [taskId, channel](QObject *, KTimerHandler *) {
            if (std::shared_ptr<ConnectChannel> strong = channel.lock())
                strong->sendPackageTimeout(taskId);
        },
        nullptr, timeoutMs, 1);
    m_tracks.emplace(taskId, std::move(timer));
}

void PackageTrackHelper::removeTrack(qint64 taskId)
{
    auto found = m_tracks.find(taskId);
    if (found == m_tracks.end())
        return;
    found->second->stop();
    m_tracks.erase(found);
}

void PackageTrackHelper::startTrack(qint64 taskId)
{
    auto found = m_tracks.find(taskId);
    if (found != m_tracks.end())
        found->second->startIfIdle();
}

bool PackageTrackHelper::isTracked(qint64 taskId) const
{
    return m_tracks.count(taskId) != 0;
}

bool PackageTrackHelper::isRunning(qint64 taskId) const
{
    const auto found = m_tracks.find(taskId);
    return found != m_tracks.end() && found->second->isActive();
}

} // namespace Nearfield
