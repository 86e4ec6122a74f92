#pragma once

#include "nearfield/core/NearfieldThread_p.h"
#include "nearfield/core/WorkerRole_p.h"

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
    virtual std::shared_ptr<NearfieldThread> getThread(WorkerRole role) = 0;
    // Stops every worker handed out so far and joins each, all within waitMs (-1: no bound);
    // a worker that does not end in time is logged and let go of (it ends on its own).
    virtual void stopAll(int waitMs = -1) = 0;
    // Threads started and not yet joined, dropped ones still ending included.
    virtual int threadCount() const = 0;
    // An owner is done with its worker: a worker of its own is stopped without waiting for it
    // and kept until it has ended, so stopAll still joins it; a shared one stays as it is.
    virtual void dropThread(const std::shared_ptr<NearfieldThread> &worker) = 0;

protected:
    using WorkerMap = std::map<std::thread::id, std::shared_ptr<NearfieldThread>>;
    using WorkerList = std::vector<std::shared_ptr<NearfieldThread>>;
    static void stopAndWait(WorkerList workers, int waitMs);
    static WorkerList takeAll(WorkerMap &workers);
    // Joins the dropped workers that have ended, so the list holds only those still finishing.
    static void joinEnded(WorkerList &dropped);
};

// Every request starts a worker of its own.
class CreateNewStrategy : public ICreateaStrategy
{
public:
    ~CreateNewStrategy() override;
    void init(int count) override;
    std::shared_ptr<NearfieldThread> getThread(WorkerRole role = WorkerRole::General) override;
    void stopAll(int waitMs = -1) override;
    void dropThread(const std::shared_ptr<NearfieldThread> &worker) override;
    int threadCount() const override;

private:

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
    std::shared_ptr<NearfieldThread> getThread(WorkerRole role = WorkerRole::General) override;
    void stopAll(int waitMs = -1) override;
    void dropThread(const std::shared_ptr<NearfieldThread> &worker) override;
    int threadCount() const override;

private:
    // Used when neither the caller nor the hardware gives a usable count.
    static constexpr int fallbackWorkerCount = 4;

    HardwareThreadCount hardwareThreadCount;
    int count = 0;
    WorkerMap workers;
    WorkerMap::iterator position = workers.end();
};

// Workers shared by every connection: at most `perRole` of each role, whatever the number of
// connections. A request gets a worker of its own while the role has room, otherwise the
// role's least-loaded one; each holder gets one worker, so its work stays in order. A worker
// whose last holder dropped it is stopped and joined once it has ended.
class SharedRoleStrategy : public ICreateaStrategy
{
public:
    using HardwareThreadCount = std::function<unsigned int()>;

    explicit SharedRoleStrategy(HardwareThreadCount hardwareThreadCount = {});
    ~SharedRoleStrategy() override;
    // Below 1: half the hardware threads, at least minPerRole.
    void init(int perRole) override;
    std::shared_ptr<NearfieldThread> getThread(WorkerRole role = WorkerRole::General) override;
    void stopAll(int waitMs = -1) override;
    void dropThread(const std::shared_ptr<NearfieldThread> &worker) override;
    int threadCount() const override;
    int perRoleLimit() const { return perRole; }
    // Holders of the worker, 0 when it is not one of ours.
    int holdersOf(const std::shared_ptr<NearfieldThread> &worker) const;

    static constexpr int minPerRole = 4;

private:
    struct Shared
    {
        std::shared_ptr<NearfieldThread> worker;
        WorkerRole role = WorkerRole::General;
        int holders = 0;
    };

    HardwareThreadCount hardwareThreadCount;
    int perRole = minPerRole;
    std::vector<Shared> workers;
    WorkerList dropped;
};

} // namespace Nearfield
