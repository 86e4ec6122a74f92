#pragma once

#include "nearfield/core/NearfieldThread_p.h"

#include <functional>
#include <map>
#include <memory>
#include <thread>

namespace Nearfield {

// How the pool hands out workers. Used from the main thread only; no locks.
class ICreateaStrategy
{
public:
    virtual ~ICreateaStrategy() = default;
    virtual void init(int count) = 0;
    // A started worker, or an empty pointer when none can be had.
    virtual std::shared_ptr<NearfieldThread> getThread() = 0;
    // Stops every worker handed out so far and waits for each to end.
    virtual void stopAll() = 0;
    // An owner is done with its worker: a worker of its own is stopped and forgotten at once,
    // without waiting for it; a shared one stays until stopAll.
    virtual void dropThread(const std::shared_ptr<NearfieldThread> &worker) = 0;

protected:
    using WorkerMap = std::map<std::thread::id, std::shared_ptr<NearfieldThread>>;
    static void stopAndWait(WorkerMap &workers);
};

// Every request starts a worker of its own.
class CreateNewStrategy : public ICreateaStrategy
{
public:
    ~CreateNewStrategy() override;
    void init(int count) override;
    std::shared_ptr<NearfieldThread> getThread() override;
    void stopAll() override;
    void dropThread(const std::shared_ptr<NearfieldThread> &worker) override;

private:
    WorkerMap workers;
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
    void stopAll() override;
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
