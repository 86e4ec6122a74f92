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

std::shared_ptr<NearfieldThread> ThreadPoolManager::getThread()
{
    if (!strategy)
        return {};
    return strategy->getThread();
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
