#pragma once

#include "nearfield/core/NearfieldThread_p.h"

#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace Nearfield {

// How the pool hands out workers. Used from the main thread only; no locks.
class ICreateaStrategy
{
public:
    virtual ~ICreateaStrategy() = default;
    virtual void init(int count) = 0;
    // A started worker, or an empty pointer when none can be had.
    virtual std::shared_ptr<NearfieldThread> getThread() = 0;
    // Stops every worker handed out so far and joins each, all within waitMs (-1: no bound);
    // a worker that does not end in time is logged and let go of (it ends on its own).
    virtual void stopAll(int waitMs = -1) = 0;
    // An owner is done with its worker: a worker of its own is stopped without waiting for it
    // and kept until it has ended, so stopAll still joins it; a shared one stays as it is.
    virtual void dropThread(const std::shared_ptr<NearfieldThread> &worker) = 0;

protected:
    using WorkerMap = std::map<std::thread::id, std::shared_ptr<NearfieldThread>>;
    using WorkerList = std::vector<std::shared_ptr<NearfieldThread>>;
    static void stopAndWait(WorkerList workers, int waitMs);
    static WorkerList takeAll(WorkerMap &workers);
};

// Every request starts a worker of its own.
class CreateNewStrategy : public ICreateaStrategy
{
public:
    ~CreateNewStrategy() override;
    void init(int count) override;
    std::shared_ptr<NearfieldThread> getThread() override;
    void stopAll(int waitMs = -1) override;
    void dropThread(const std::shared_ptr<NearfieldThread> &worker) override;

private:
    // Joins the dropped workers that have ended, so the list holds only those still finishing.
    void joinEnded();

    WorkerMap workers;
    WorkerList dropped;
};

// A fixed set of workers handed out in turn.
class GetFreeStrategy : public ICreateaStrategy
{
public:
    using HardwareThreadCount = std::function<unsigned int()>;

    // The hardware count is a seam; by default std::thread::hardware_concurrency.
    explicit GetFreeStrategy(HardwareThreadCount hardwareThreadCount = {});
    ~GetFreeStrategy() override;
    void init(int count) override;
    std::shared_ptr<NearfieldThread> getThread() override;
    void stopAll(int waitMs = -1) override;
    void dropThread(const std::shared_ptr<NearfieldThread> &worker) override;

private:
    // Used when neither the caller nor the hardware gives a usable count.
    static constexpr int fallbackWorkerCount = 4;

    HardwareThreadCount hardwareThreadCount;
    int count = 0;
    WorkerMap workers;
    WorkerMap::iterator position = workers.end();
};

} // namespace Nearfield
