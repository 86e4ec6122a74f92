#include "discover/DiscoverSearchStrategy_p.h"

#include "discover/DiscoverAddress_p.h"
#include "discover/DiscoverText_p.h"
#include "discover/DiscoverSearch_p.h"
#include "discover/DiscoverTimings_p.h"
#include "nearfield/core/KTimerHandler_p.h"
#include "nearfield/core/NearfieldLog_p.h"

namespace Discover {

DiscoverSearchStrategy::DiscoverSearchStrategy(quint64 strategyType)
    : type(strategyType)
{
}

DiscoverSearchStrategy::~DiscoverSearchStrategy() = default;

void DiscoverSearchStrategy::setOwner(DiscoverSearch *search)
{
    // The owner is set first so that initStrategy can already use getSearchInfo.
    owner = search;
    initStrategy();
}

DiscoverSearchInfo DiscoverSearchStrategy::getSearchInfo() const
{
    return owner ? owner->getInfo() : DiscoverSearchInfo();
}

bool DiscoverSearchStrategy::isAliveCheckRunning() const
{
    return checkTimer && checkTimer->isActive();
}

bool DiscoverSearchStrategy::isFromFoundAddress(const QString &uuid, const ReportOrigin &origin)
{
    if (origin.address.isEmpty() || !owner)
        return true;
    const QString foundAt = owner->foundAddress(uuid, type);
    if (foundAt.isEmpty() || foundAt == origin.address) {
        strangerLogged = false;
        return true;
    }
    // Logged once until one comes from the right address again: a flood would fill the log.
    if (!strangerLogged)
        DISCOVER_LOG(QStringLiteral("uuid = %1 was found at %2, not at %3: its keep-alives and goodbyes from there are ignored")
                         .arg(escapedForLog(uuid), foundAt, escapedForLog(origin.address)));
    strangerLogged = true;
    return false;
}

void DiscoverSearchStrategy::updateServiceKeepAlive(bool isKeepAlive, const FindDiscoverServiceInfo &report,
                                                    const ReportOrigin &origin)
{
    if ((isKeepAlive || report.state == 0) && !isFromFoundAddress(report.uuid, origin))
        return;
    if (isKeepAlive) {
        const auto alive = aliveTimers.find(report.uuid);
        if (alive != aliveTimers.end()) {
            DISCOVER_LOG(QStringLiteral("receive keepalive uuid = %1 searchType = %2").arg(escapedForLog(report.uuid)).arg(type));
            alive.value() = DiscoverTimings::nowMs();
        }
        if (owner) {
            const FindDiscoverServiceInfo stored = owner->findService(report.uuid);
            if (stored.port != report.port || stored.ip != report.ip) {
                FindDiscoverServiceInfo moved = report;
                moved.state = 4;
                Q_EMIT discoverService(type, moved, origin);
            }
        }
    } else if (report.state == 0) {
        // Its goodbye ends this strategy's watch, so a service that comes back later is not
        // declared gone on the strength of the old entry.
        aliveTimers.remove(report.uuid);
    } else if (report.state == 2 && needKeepAlive()) {
        if (!aliveTimers.contains(report.uuid) && aliveTimers.size() < kMaxServicesPerSearch)
            aliveTimers.insert(report.uuid, DiscoverTimings::nowMs());
        if (!checkTimer || !checkTimer->isActive()) {
            const int timeoutMs = getSearchInfo().keepAliveTimeout;
            if (timeoutMs > 0 && owner) {
                if (!checkTimer)
                    checkTimer = std::make_unique<Nearfield::KTimerHandler>();
                checkTimer->setup(
                    this,
                    [](QObject *target, Nearfield::KTimerHandler *) {
                        if (auto *strategy = qobject_cast<DiscoverSearchStrategy *>(target))
                            strategy->serviceAliveTimeout();
                    },
                    nullptr, 0, -1);
                checkTimer->start(DiscoverTimings::aliveCheckIntervalMs.load());
            }
        }
    }
    Q_EMIT discoverService(type, report, origin);
}

void DiscoverSearchStrategy::serviceAliveTimeout()
{
    if (!owner)
        return;
    const qint64 timeoutMs = getSearchInfo().keepAliveTimeout;
    const qint64 now = DiscoverTimings::nowMs();
    for (auto it = aliveTimers.begin(); it != aliveTimers.end();) {
        if (now - it.value() > timeoutMs) {
            FindDiscoverServiceInfo gone = owner->findService(it.key());
            gone.state = 1;
            DISCOVER_LOG(QStringLiteral("serivce timeout offline service = %1, uuid = %2")
                             .arg(escapedForLog(gone.serviceName), escapedForLog(gone.uuid)));
            it = aliveTimers.erase(it);
            Q_EMIT discoverService(type, gone, ReportOrigin());
        } else {
            ++it;
        }
    }
    // The handler allows being destroyed from inside its own time-out.
    if (aliveTimers.isEmpty())
        checkTimer.reset();
}

void DiscoverSearchStrategy::stopKeepAliveCheck()
{
    checkTimer.reset();
    // Beyond the liveness check, this ends the strategy's own work through its virtual stop.
    stop();
}

} // namespace Discover
