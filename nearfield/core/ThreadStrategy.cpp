#include "nearfield/core/ThreadStrategy_p.h"

#include "nearfield/core/NearfieldLog_p.h"

#include <QElapsedTimer>

#include <algorithm>

namespace Nearfield {

void ICreateaStrategy::stopAndWait(WorkerList workers, int waitMs)
{
    for (const auto &worker : workers)
        worker->stop();
    QElapsedTimer elapsed;
    elapsed.start();
    int stuck = 0;
    for (const auto &worker : workers) {
        const int left = waitMs < 0 ? -1 : int(std::max<qint64>(0, waitMs - elapsed.elapsed()));
        if (!worker->waitForEnd(left))
            ++stuck;
    }
    if (stuck > 0)
        NF_LOG(QStringLiteral("%1 worker threads did not end within %2 ms").arg(stuck).arg(waitMs));
}

ICreateaStrategy::WorkerList ICreateaStrategy::takeAll(WorkerMap &workers)
{
    WorkerList list;
    for (auto &entry : workers)
        list.push_back(std::move(entry.second));
    workers.clear();
    return list;
}

CreateNewStrategy::~CreateNewStrategy()
{
    stopAll();
}

void CreateNewStrategy::init(int)
{
}

std::shared_ptr<NearfieldThread> CreateNewStrategy::getThread(WorkerRole)
{
    joinEnded(dropped);
    std::shared_ptr<NearfieldThread> worker = NearfieldThread::create();
    if (worker)
        workers[worker->getThreadId()] = worker;
    return worker;
}

void CreateNewStrategy::stopAll(int waitMs)
{
    WorkerList all = takeAll(workers);
    all.insert(all.end(), dropped.begin(), dropped.end());
    dropped.clear();
    stopAndWait(std::move(all), waitMs);
}

int CreateNewStrategy::threadCount() const
{
    return int(workers.size() + dropped.size());
}

void ICreateaStrategy::joinEnded(WorkerList &dropped)
{
    const auto ended = std::stable_partition(dropped.begin(), dropped.end(),
                                             [](const std::shared_ptr<NearfieldThread> &worker) {
                                                 return !worker->hasEnded();
                                             });
    for (auto it = ended; it != dropped.end(); ++it)
        (*it)->waitForEnd();
    dropped.erase(ended, dropped.end());
}

void CreateNewStrategy::dropThread(const std::shared_ptr<NearfieldThread> &worker)
{
    if (!worker)
        return;
    auto found = workers.find(worker->getThreadId());
    if (found == workers.end() || found->second != worker)
        return;
    // No join here: that would hold the main thread for the task still running. It is joined
    // once it has ended, or by stopAll.
    worker->stop();
    dropped.push_back(worker);
    workers.erase(found);
    joinEnded(dropped);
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

std::shared_ptr<NearfieldThread> GetFreeStrategy::getThread(WorkerRole)
{
    if (workers.empty())
        return {};
    if (position == workers.end())
        position = workers.begin();
    std::shared_ptr<NearfieldThread> worker = position->second;
    ++position;
    return worker;
}

void GetFreeStrategy::stopAll(int waitMs)
{
    stopAndWait(takeAll(workers), waitMs);
    position = workers.end();
}

void GetFreeStrategy::dropThread(const std::shared_ptr<NearfieldThread> &)
{
}

int GetFreeStrategy::threadCount() const
{
    return int(workers.size());
}

SharedRoleStrategy::SharedRoleStrategy(HardwareThreadCount hardwareThreadCount)
    : hardwareThreadCount(hardwareThreadCount ? std::move(hardwareThreadCount)
                                              : [] { return std::thread::hardware_concurrency(); })
{
}

SharedRoleStrategy::~SharedRoleStrategy()
{
    stopAll();
}

void SharedRoleStrategy::init(int requested)
{
    perRole = requested >= 1 ? requested : std::max(minPerRole, int((hardwareThreadCount() + 1) / 2));
}

std::shared_ptr<NearfieldThread> SharedRoleStrategy::getThread(WorkerRole role)
{
    joinEnded(dropped);
    Shared *least = nullptr;
    int ofRole = 0;
    for (Shared &entry : workers) {
        if (entry.role != role)
            continue;
        ++ofRole;
        if (!least || entry.holders < least->holders)
            least = &entry;
    }
    if (!least || (least->holders > 0 && ofRole < perRole)) {
        if (std::shared_ptr<NearfieldThread> worker = NearfieldThread::create()) {
            workers.push_back(Shared{worker, role, 1});
            return worker;
        }
        // The system refused a thread: share one the role already has.
        if (!least)
            return {};
    }
    ++least->holders;
    return least->worker;
}

void SharedRoleStrategy::stopAll(int waitMs)
{
    WorkerList all = std::move(dropped);
    dropped.clear();
    for (Shared &entry : workers)
        all.push_back(std::move(entry.worker));
    workers.clear();
    stopAndWait(std::move(all), waitMs);
}

void SharedRoleStrategy::dropThread(const std::shared_ptr<NearfieldThread> &worker)
{
    if (!worker)
        return;
    const auto found = std::find_if(workers.begin(), workers.end(),
                                    [&worker](const Shared &entry) { return entry.worker == worker; });
    if (found == workers.end())
        return;
    if (--found->holders > 0)
        return;
    // The last holder went: what is still queued belongs to owners that are gone. No join
    // here, it would hold the main thread for the task still running.
    worker->stop();
    dropped.push_back(worker);
    workers.erase(found);
    joinEnded(dropped);
}

int SharedRoleStrategy::threadCount() const
{
    return int(workers.size() + dropped.size());
}

int SharedRoleStrategy::holdersOf(const std::shared_ptr<NearfieldThread> &worker) const
{
    for (const Shared &entry : workers) {
        if (entry.worker == worker)
            return entry.holders;
    }
    return 0;
}

} // namespace Nearfield
