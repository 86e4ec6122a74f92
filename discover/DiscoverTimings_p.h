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
    // The window over which answer rates are counted (DiscoverRateLimit).
    static inline std::atomic<int> answerWindowMs{1000};
    // How long an IP-exhaustive search waits for the data items of a service that answered
    // without them (it had not seen our address yet) before it reports the service as it is:
    // a peer that never sends them still gets found.
    static inline std::atomic<int> dataWaitMs{500};
    // An SSDP answer that comes this soon after our M-SEARCH answers it: the service was seen
    // answering.
    static inline std::atomic<int> answerWaitMs{3000};

    // Monotonic milliseconds; a test may replace it.
    using Clock = qint64 (*)();
    static qint64 steadyClockMs();
    static inline std::atomic<Clock> clock{&steadyClockMs};
    static qint64 nowMs() { return clock.load()(); }
};

// Bounds on what the network can make us hold.
constexpr int kMaxServicesPerSearch = 1024;
constexpr int kMaxClientsPerService = 1024;
// Services one source address may hold in a search: one host rarely runs more than a few
// services of one name.
constexpr int kMaxServicesPerSource = 8;
// An answer to an address that has not shown it is really there carries at most this many
// times the request's bytes, so a spoofed request cannot be amplified.
constexpr int kMaxUnprovenAnswerFactor = 4;

} // namespace Discover
