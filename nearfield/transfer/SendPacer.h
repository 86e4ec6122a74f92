#pragma once

#include <QtGlobal>

#include <functional>

namespace Nearfield {

// Keeps what leaves a connection to a rate in bytes per second: a block may go once the bytes
// before it have had their time at that rate. A link left idle earns no burst. Plain value;
// the clock (monotonic milliseconds) is a seam for tests.
class SendPacer
{
public:
    using Clock = std::function<qint64()>;

    // 0 or less: no pacing.
    explicit SendPacer(qint64 bytesPerSecond = 0);

    void setClock(const Clock &clock) { now = clock; }
    bool isPacing() const { return rate > 0; }
    qint64 bytesPerSecond() const { return rate; }
    // Milliseconds until the next block may go; 0 when it may go now.
    qint64 waitMs() const;
    // A block of that many bytes went now.
    void spend(qint64 bytes);

private:
    qint64 rate = 0;
    Clock now;
    // When the bytes spent so far have had their time; fractions kept, so no rounding adds up.
    double freeAtMs = 0;
    bool spent = false;
};

} // namespace Nearfield
