#pragma once

#include <QtGlobal>

#include <atomic>

namespace Discover {

// The fixed intervals of discovery in one place, so tests can shorten them. Read on the
// discovery thread at each use; a test sets them before it starts anything.
struct DiscoverTimings
{
    // Repeat ticks of searches and services below this are raised to it: a tick of a few
    // milliseconds would spin the discovery thread and flood the network.
    static inline std::atomic<int> minRepeatIntervalMs{1000};
    // How often a search strategy looks for services that fell silent.
    static inline std::atomic<int> aliveCheckIntervalMs{2000};
    // How often the IP-exhaustive service looks for clients that stopped answering.
    static inline std::atomic<int> clientCheckIntervalMs{2000};
    // How long such a client may leave a keep-alive unanswered.
    static inline std::atomic<int> clientAnswerTimeoutMs{10000};
    // Pause between two neighbouring /24 blocks of a sweep.
    static inline std::atomic<int> sweepPacingMs{200};

    // Monotonic milliseconds; a test may replace it.
    using Clock = qint64 (*)();
    static qint64 steadyClockMs();
    static inline std::atomic<Clock> clock{&steadyClockMs};
    static qint64 nowMs() { return clock.load()(); }
};

// Bounds on what the network can make us hold.
constexpr int kMaxServicesPerSearch = 1024;
constexpr int kMaxClientsPerService = 1024;

} // namespace Discover
