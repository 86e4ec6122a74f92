#include "nearfield/transfer/SendPacer.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cmath>

namespace Nearfield {

SendPacer::SendPacer(qint64 bytesPerSecond)
    : rate(std::max<qint64>(0, bytesPerSecond))
    , now([] {
        QElapsedTimer clock;
        clock.start();
        return clock.msecsSinceReference();
    })
{
}

qint64 SendPacer::waitMs() const
{
    if (!isPacing() || !spent)
        return 0;
    return std::max<qint64>(0, qint64(std::ceil(freeAtMs - double(now()))));
}

void SendPacer::spend(qint64 bytes)
{
    if (!isPacing())
        return;
    const double at = double(now());
    freeAtMs = (spent ? std::max(freeAtMs, at) : at) + double(bytes) * 1000.0 / double(rate);
    spent = true;
}

} // namespace Nearfield
