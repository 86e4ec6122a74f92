/*
 * Supplies the default clock, a monotonic count from its first call, so only differences between
 * readings have a meaning.
 */
#include "discover/DiscoverTimings_p.h"

#include <QElapsedTimer>

namespace Discover {

qint64 DiscoverTimings::steadyClockMs()
{
    static const QElapsedTimer started = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return started.elapsed();
}

} // namespace Discover
