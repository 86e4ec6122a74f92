/*
 * Counts events per source in a window that opens with the source's first event and restarts once
 * a second has passed.
 */
#include "discover/DiscoverRateLimit_p.h"

namespace Discover {

namespace {
constexpr qint64 kWindowMs = 1000;
constexpr int kMaxSources = 1024;
} // namespace

bool DiscoverRateLimit::allow(const QString &source, qint64 nowMs)
{
    // Only an unknown source needs room. If no window is stale, it is refused without being
    // stored.
    if (m_windows.size() >= kMaxSources && !m_windows.contains(source)) {
        for (auto it = m_windows.begin(); it != m_windows.end();)
            it = nowMs - it->startMs >= kWindowMs ? m_windows.erase(it) : std::next(it);
        if (m_windows.size() >= kMaxSources)
            return false;
    }
    Window &window = m_windows[source];
    if (nowMs - window.startMs >= kWindowMs || window.count == 0) {
        window.startMs = nowMs;
        window.count = 0;
    }
    if (window.count >= m_maxPerSecond)
        return false;
    ++window.count;
    return true;
}

} // namespace Discover
