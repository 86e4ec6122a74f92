#include "discover/DiscoverRateLimit_p.h"

#include "discover/DiscoverTimings_p.h"
#include "nearfield/core/NearfieldLog_p.h"

namespace Discover {

void DiscoverRateLimit::startGlobalWindow(qint64 nowMs, qint64 windowMs)
{
    if (m_globalStarted && nowMs - m_globalStartMs < windowMs)
        return;
    m_globalStarted = true;
    m_globalStartMs = nowMs;
    m_globalCount = 0;
    m_firstContactCount = 0;
    m_refusalLogged = false;
}

bool DiscoverRateLimit::allow(const QString &source, qint64 nowMs, const QString &what)
{
    const auto refuse = [&] {
        if (!m_refusalLogged && !what.isEmpty())
            DISCOVER_LOG(QStringLiteral("%1 over the answer rate: refused until the window ends").arg(what));
        m_refusalLogged = true;
        return false;
    };
    const qint64 windowMs = qMax(1, DiscoverTimings::answerWindowMs.load());
    startGlobalWindow(nowMs, windowMs);
    if (m_windows.size() >= kMaxSources && !m_windows.contains(source)) {
        for (auto it = m_windows.begin(); it != m_windows.end();)
            it = nowMs - it->startMs >= windowMs ? m_windows.erase(it) : std::next(it);
        if (m_windows.size() >= kMaxSources)
            return refuse();
    }
    Window &window = m_windows[source];
    if (nowMs - window.startMs >= windowMs || window.count == 0) {
        window.startMs = nowMs;
        window.count = 0;
    }
    const bool first = window.count == 0;
    const bool allowed = window.count < m_limits.perSource
                         && (first ? m_firstContactCount < m_limits.firstContacts : m_globalCount < m_limits.global);
    if (!allowed) {
        if (first)
            m_windows.remove(source);
        return refuse();
    }
    ++window.count;
    ++(first ? m_firstContactCount : m_globalCount);
    return true;
}

} // namespace Discover
