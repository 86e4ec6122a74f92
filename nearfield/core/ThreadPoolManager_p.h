#pragma once

#include "nearfield/core/NearfieldThread_p.h"
#include "nearfield/core/WorkerRole_p.h"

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
    // Only the first init counts: workers shared by all holders, at most perRole of each
    // role (below 1: a default from the hardware thread count), so the number of threads does
    // not grow with the number of connections.
    void initShared(int perRole);
    // A started worker; empty before init or when the system refuses a thread. Under the
    // shared strategy, one the holder must give back with dropThread and never stop itself.
    std::shared_ptr<NearfieldThread> getThread(WorkerRole role = WorkerRole::General);
    // How long release waits, all workers together, for the tasks they are running.
    static constexpr int defaultReleaseWaitMs = 2000;

    // For an owner that is done with its worker (a connection that ended): stops a worker of
    // its own without waiting; the pool joins it later. The owner then lets go of its pointer.
    void dropThread(const std::shared_ptr<NearfieldThread> &worker);
    // The owner's way to let go of its worker, once: back to the pool while there is one
    // (which stops it when nobody else holds it), otherwise only stopped.
    static void giveBack(const std::weak_ptr<ThreadPoolManager> &pool, const std::shared_ptr<NearfieldThread> &worker);
    // Threads the pool has started and not yet joined.
    int threadCount() const;
    // The most threads the shared strategy starts (all roles), 0 under the others.
    int threadBound() const;
    // Stops and joins every worker handed out so far, dropped ones too, within waitMs; one
    // that does not end in time is logged. Later requests get new workers.
    void release(int waitMs = defaultReleaseWaitMs);

private:
    bool poolInitialised = false;
    int bound = 0;
    std::unique_ptr<ICreateaStrategy> strategy;
};

} // namespace Nearfield
