#include "nearfield/core/SeedCreator_p.h"

#include <QDateTime>

#include <chrono>
#include <thread>

namespace Nearfield {

namespace {
// Polling step while waiting for the next second; short enough to lose little of it.
constexpr qint64 waitStepMs = 5;
} // namespace

SeedCreator::SeedCreator(Clock clock)
    : clock(clock ? std::move(clock) : [] { return QDateTime::currentMSecsSinceEpoch(); })
    , epochSecs(QDateTime(QDate(2017, 11, 5), QTime(0, 0), Qt::LocalTime).toSecsSinceEpoch())
{
}

void SeedCreator::setSeed(quint16 seed)
{
    std::lock_guard<std::mutex> guard(lock);
    seedLow = 0;
    seedHigh = quint32(seed) << 14;
}

quint32 SeedCreator::secondValue(qint64 msecsSinceEpoch) const
{
    const quint32 now = quint32(msecsSinceEpoch / 1000);
    return (now - quint32(epochSecs)) & secondMask;
}

qint64 SeedCreator::createId()
{
    std::lock_guard<std::mutex> guard(lock);
    qint64 nowMs = clock();
    quint32 second = secondValue(nowMs);
    // Everyone drawing waits here too: they would all need the next second anyway.
    while (second == lastSecond && secondCounter == lastCounter) {
        const qint64 untilNextSecond = 1000 - nowMs % 1000;
        std::this_thread::sleep_for(std::chrono::milliseconds(qMin(untilNextSecond, waitStepMs)));
        nowMs = clock();
        second = secondValue(nowMs);
    }
    if (second == lastSecond) {
        ++secondCounter;
    } else {
        lastSecond = second;
        secondCounter = 0;
    }
    const quint64 low = quint64(second) | (quint64(secondCounter) << 30);
    const quint64 id = (quint64(seedHigh) << 32) + low;
    return qint64(id | seedLow);
}

} // namespace Nearfield
