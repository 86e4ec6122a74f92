#pragma once

#include <QtGlobal>

#include <functional>
#include <mutex>

namespace Nearfield {

// Draws the 64-bit ids of tasks and packages, from any thread. Layout, bit 0 lowest:
//   0..29  seconds since 2017-11-05 00:00:00 local time, modulo 2^30
//   30..45 draws already made in that second (16 bits)
//   46..61 the seed (low 16 bits of the local IPv4 address)
// Peers only echo ids, so the layout is ours to keep unique.
class SeedCreator
{
public:
    // Milliseconds since 1970-01-01 00:00:00 UTC.
    using Clock = std::function<qint64()>;

    // The clock is a seam for tests; by default the system clock.
    explicit SeedCreator(Clock clock = {});

    void setSeed(quint16 seed);
    // Blocks until the next second when 65536 ids were drawn in the current one, so an id is
    // never repeated while the task that holds it may still be waiting for its answer.
    qint64 createId();

private:
    quint32 secondValue(qint64 msecsSinceEpoch) const;

    // Seconds cannot exceed 30 bits, so the first draw always starts a new second.
    static constexpr quint32 noSecondYet = 0xFFFFFFFFu;
    static constexpr quint32 secondMask = (1u << 30) - 1;
    static constexpr quint16 lastCounter = 0xFFFF;

    std::mutex lock;
    quint32 lastSecond = noSecondYet;
    quint16 secondCounter = 0;
    quint32 seedLow = 0;
    quint32 seedHigh = 0;

    Clock clock;
    qint64 epochSecs = 0;
};

} // namespace Nearfield
