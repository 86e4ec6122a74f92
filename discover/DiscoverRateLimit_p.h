#pragma once

#include <QHash>
#include <QString>

namespace Discover {

// At most maxPerSecond events per source address in any one-second window, so a peer cannot
// make us send as fast as it sends. The table is bounded: stale windows go when it fills.
class DiscoverRateLimit
{
public:
    explicit DiscoverRateLimit(int maxPerSecond = 10)
        : m_maxPerSecond(maxPerSecond)
    {
    }
    // Counts the event; false when the source is over its limit.
    bool allow(const QString &source, qint64 nowMs);

private:
    struct Window
    {
        qint64 startMs = 0;
        int count = 0;
    };
    int m_maxPerSecond;
    QHash<QString, Window> m_windows;
};

} // namespace Discover
