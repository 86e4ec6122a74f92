#include "nearfield/core/ThreadPoolManager_p.h"

#include "nearfield/core/ThreadStrategy_p.h"

namespace Nearfield {

ThreadPoolManager::ThreadPoolManager() = default;

ThreadPoolManager::~ThreadPoolManager() = default;

void ThreadPoolManager::init(bool createNew, int count)
{
    if (poolInitialised)
        return;
    poolInitialised = true;
    if (createNew)
        strategy = std::make_unique<CreateNewStrategy>();
    else
        strategy = std::make_unique<GetFreeStrategy>();
    strategy->init(count);
}

void ThreadPoolManager::initShared(int perRole)
{
    if (poolInitialised)
        return;
    poolInitialised = true;
    auto shared = std::make_unique<SharedRoleStrategy>();
    shared->init(perRole);
    bound = shared->perRoleLimit() * workerRoleCount;
    strategy = std::move(shared);
}

std::shared_ptr<NearfieldThread> ThreadPoolManager::getThread(WorkerRole role)
{
    if (!strategy)
        return {};
    return strategy->getThread(role);
}

void ThreadPoolManager::giveBack(const std::weak_ptr<ThreadPoolManager> &pool, const std::shared_ptr<NearfieldThread> &worker)
{
    if (!worker)
        return;
    if (const std::shared_ptr<ThreadPoolManager> owner = pool.lock())
        owner->dropThread(worker);
    else
        worker->stop();
}

int ThreadPoolManager::threadCount() const
{
    return strategy ? strategy->threadCount() : 0;
}

int ThreadPoolManager::threadBound() const
{
    return bound;
}

void ThreadPoolManager::dropThread(const std::shared_ptr<NearfieldThread> &worker)
{
    if (strategy)
        strategy->dropThread(worker);
}

void ThreadPoolManager::release(int waitMs)
{
    if (strategy)
        strategy->stopAll(waitMs);
}

} // namespace Nearfield
