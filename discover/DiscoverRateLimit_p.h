#pragma once

#include <QHash>
#include <QString>

namespace Discover {

// Answers we send in one window (DiscoverTimings::answerWindowMs), so a peer cannot make us
// send as fast as it sends, nor many spoofed sources together. Each source gets at most
// perSource; its first answer of a window comes from a budget of firstContacts, its later
// ones from global. A flood of repeats from a few sources therefore spends only the global
// budget, and a host asking once is still answered meanwhile. The table is bounded: stale
// windows go when it fills, and a new source finds no place while it is full.
class DiscoverRateLimit
{
public:
    struct Limits
    {
        int perSource = 10;
        int global = 100;
        int firstContacts = 100;
    };

    DiscoverRateLimit() = default;
    explicit DiscoverRateLimit(const Limits &limits)
        : m_limits(limits)
    {
    }
    // Counts the answer; false when it is over a limit. The first refusal of a window is
    // logged with what, not every one of a flood.
    bool allow(const QString &source, qint64 nowMs, const QString &what = QString());
    const Limits &limits() const { return m_limits; }

    static constexpr int kMaxSources = 1024;

private:
    struct Window
    {
        qint64 startMs = 0;
        int count = 0;
    };
    void startGlobalWindow(qint64 nowMs, qint64 windowMs);

    Limits m_limits;
    QHash<QString, Window> m_windows;
    qint64 m_globalStartMs = 0;
    bool m_globalStarted = false;
    int m_globalCount = 0;
    int m_firstContactCount = 0;
    bool m_refusalLogged = false;
};

} // namespace Discover
