#include "nearfield/core/ThreadStrategy_p.h"

namespace Nearfield {

void ICreateaStrategy::stopAndWait(WorkerMap &workers)
{
    for (auto &entry : workers)
        entry.second->stop();
    for (auto &entry : workers)
        entry.second->waitForEnd();
    workers.clear();
}

CreateNewStrategy::~CreateNewStrategy()
{
    stopAll();
}

void CreateNewStrategy::init(int)
{
}

std::shared_ptr<NearfieldThread> CreateNewStrategy::getThread()
{
    std::shared_ptr<NearfieldThread> worker = NearfieldThread::create();
    if (worker)
        workers[worker->getThreadId()] = worker;
    return worker;
}

void CreateNewStrategy::stopAll()
{
    stopAndWait(workers);
}

void CreateNewStrategy::dropThread(const std::shared_ptr<NearfieldThread> &worker)
{
    if (!worker)
        return;
    auto found = workers.find(worker->getThreadId());
    if (found == workers.end() || found->second != worker)
        return;
    // No join here: that would hold the main thread for the task still running. The worker's
    // loop owns it to the end and lets its thread go when it finishes.
    worker->stop();
    workers.erase(found);
}

GetFreeStrategy::GetFreeStrategy(HardwareThreadCount hardwareThreadCount)
    : hardwareThreadCount(hardwareThreadCount ? std::move(hardwareThreadCount)
                                              : [] { return std::thread::hardware_concurrency(); })
{
}

GetFreeStrategy::~GetFreeStrategy()
{
    stopAll();
}

void GetFreeStrategy::init(int requested)
{
    int wanted = requested;
    if (wanted < 1)
        wanted = static_cast<int>(hardwareThreadCount());
    if (wanted < 1)
        wanted = fallbackWorkerCount;
    for (int i = 0; i < wanted; ++i) {
        if (std::shared_ptr<NearfieldThread> worker = NearfieldThread::create())
            workers[worker->getThreadId()] = worker;
    }
    count = wanted;
    position = workers.begin();
}

std::shared_ptr<NearfieldThread> GetFreeStrategy::getThread()
{
    if (workers.empty())
        return {};
    if (position == workers.end())
        position = workers.begin();
    std::shared_ptr<NearfieldThread> worker = position->second;
    ++position;
    return worker;
}

void GetFreeStrategy::stopAll()
{
    stopAndWait(workers);
    position = workers.end();
}

void GetFreeStrategy::dropThread(const std::shared_ptr<NearfieldThread> &)
{
}

} // namespace Nearfield
