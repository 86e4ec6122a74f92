#pragma once

#include "nearfield/core/NearfieldThread_p.h"

#include <memory>

namespace Nearfield {

class ICreateaStrategy;

// Hands out worker threads. Main thread only; destruction stops every worker it handed out.
class ThreadPoolManager
{
public:
    ThreadPoolManager();
    ~ThreadPoolManager();

    ThreadPoolManager(const ThreadPoolManager &) = delete;
    ThreadPoolManager &operator=(const ThreadPoolManager &) = delete;

    // Only the first call counts: a new worker per request when createNew, else `count`
    // shared workers (the hardware thread count when below 1) handed out in turn.
    void init(bool createNew, int count);
    // A started worker; empty before init or when the system refuses a thread.
    std::shared_ptr<NearfieldThread> getThread();
    // How long release waits, all workers together, for the tasks they are running.
    static constexpr int defaultReleaseWaitMs = 2000;

    // For an owner that is done with its worker (a connection that ended): stops a worker of
    // its own without waiting; the pool joins it later. The owner then lets go of its pointer.
    void dropThread(const std::shared_ptr<NearfieldThread> &worker);
    // Stops and joins every worker handed out so far, dropped ones too, within waitMs; one
    // that does not end in time is logged. Later requests get new workers.
    void release(int waitMs = defaultReleaseWaitMs);

private:
    bool poolInitialised = false;
    std::unique_ptr<ICreateaStrategy> strategy;
};

} // namespace Nearfield
