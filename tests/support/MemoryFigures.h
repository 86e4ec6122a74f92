#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <functional>

#include <malloc.h>

#ifdef __SANITIZE_ADDRESS__
// From the sanitizer runtime's allocator interface.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// A kB figure of /proc/self/status ("VmRSS", "VmHWM"); -1 when it cannot be read.
inline qint64 statusKb(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(field) + ':';
    for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// What the process holds: the bytes its allocator has handed out and not had back (under
// AddressSanitizer its own count, as its quarantine keeps freed memory resident). Unlike the
// resident size this leaves out what the allocator only keeps for reuse.
inline qint64 heldBytes()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
#ifdef __SANITIZE_ADDRESS__
    return qint64(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks + info.hblkhd);
#endif
}

// The largest of a value while the event loop runs, sampled every few milliseconds and at
// each take.
class PeakSampler
{
public:
    explicit PeakSampler(std::function<qint64()> sample, int intervalMs = 2)
        : m_sample(std::move(sample))
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] { take(); });
        m_timer.start(intervalMs);
    }
    PeakSampler(const PeakSampler &) = delete;
    PeakSampler &operator=(const PeakSampler &) = delete;

    qint64 take()
    {
        m_peak = std::max(m_peak, m_sample());
        return m_peak;
    }

private:
    std::function<qint64()> m_sample;
    QTimer m_timer;
    qint64 m_peak = 0;
};
