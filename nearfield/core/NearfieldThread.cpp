#include "nearfield/core/NearfieldThread_p.h"

#include <chrono>
#include <system_error>

namespace Nearfield {

namespace {
std::atomic_int s_failingStarts{0};

bool takeInjectedFailure()
{
    int left = s_failingStarts.load();
    while (left > 0) {
        if (s_failingStarts.compare_exchange_weak(left, left - 1))
            return true;
    }
    return false;
}
} // namespace

NearfieldThread::~NearfieldThread()
{
    stop();
    std::lock_guard<std::mutex> lock(joinMutex);
    if (thread && thread->joinable()) {
        // The loop's own strong reference is often the last one: then this runs on the worker,
        // which cannot join itself, and lets the thread finish on its own.
        if (threadId == std::this_thread::get_id())
            thread->detach();
        else
            thread->join();
    }
}

std::shared_ptr<NearfieldThread> NearfieldThread::create()
{
    auto worker = std::make_shared<NearfieldThread>();
    if (!worker->start())
        return {};
    return worker;
}

bool NearfieldThread::start()
{
    std::weak_ptr<NearfieldThread> weakSelf = weak_from_this();
    if (weakSelf.expired() || thread || takeInjectedFailure())
        return false;
    // The loop takes the mutex before its first task, so tasks see threadId set.
    std::lock_guard<std::mutex> lock(mutex);
    try {
        thread = std::make_shared<std::thread>(&NearfieldThread::entry, weakSelf);
    } catch (const std::system_error &) {
        return false;
    }
    threadId = thread->get_id();
    return true;
}

void NearfieldThread::entry(std::weak_ptr<NearfieldThread> weakSelf)
{
    // Holding the worker only while the loop runs; it may be destroyed right here when
    // every owner has let go, which is why the destructor detaches on this thread.
    if (std::shared_ptr<NearfieldThread> self = weakSelf.lock()) {
        self->loop();
        std::lock_guard<std::mutex> lock(self->endMutex);
        self->ended = true;
        self->endCondition.notify_all();
    }
}

void NearfieldThread::loop()
{
    while (!stopFlag.load()) {
        std::deque<Task> batch;
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (tasks.empty() && !stopFlag.load()) {
                sleeping = true;
                condition.wait(lock, [this] { return wakeDue || stopFlag.load(); });
                sleeping = false;
            }
            wakeDue = false;
            batch.swap(tasks);
        }
        for (Task &task : batch) {
            if (stopFlag.load())
                return;
            if (task)
                task();
        }
    }
}

void NearfieldThread::postTask(Task task)
{
    post(std::move(task), true);
}

void NearfieldThread::postQuietTask(Task task)
{
    post(std::move(task), false);
}

void NearfieldThread::post(Task task, bool wakeIfSleeping)
{
    if (stopFlag.load())
        return;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        tasks.push_back(std::move(task));
        // Only a sleeping worker is woken, and only once: tasks posted while it runs, or
        // before it is up from the first wake-up, go with the next batch it takes.
        wake = wakeIfSleeping && claimWake();
    }
    if (wake)
        signalWake();
}

void NearfieldThread::wakeUp()
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        wake = !tasks.empty() && claimWake();
    }
    if (wake)
        signalWake();
}

bool NearfieldThread::claimWake()
{
    if (!sleeping)
        return false;
    sleeping = false;
    wakeDue = true;
    return true;
}

void NearfieldThread::signalWake()
{
    wakeUps.fetch_add(1);
    condition.notify_one();
}

int NearfieldThread::queuedCount() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return int(tasks.size());
}

bool NearfieldThread::isWaiting() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return sleeping;
}

void NearfieldThread::stop()
{
    if (stopFlag.exchange(true))
        return;
    // Under the mutex, so a worker between its check and its wait cannot miss the wake-up.
    std::lock_guard<std::mutex> lock(mutex);
    condition.notify_all();
}

bool NearfieldThread::isStopped() const
{
    return stopFlag.load();
}

bool NearfieldThread::waitForEnd(int timeoutMs)
{
    if (!thread)
        return true;
    if (threadId == std::this_thread::get_id())
        return false;
    if (timeoutMs >= 0) {
        std::unique_lock<std::mutex> lock(endMutex);
        if (!endCondition.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return ended; }))
            return false;
    }
    std::lock_guard<std::mutex> lock(joinMutex);
    if (thread->joinable())
        thread->join();
    return true;
}

bool NearfieldThread::hasEnded() const
{
    std::lock_guard<std::mutex> lock(endMutex);
    return ended;
}

std::thread::id NearfieldThread::getThreadId() const
{
    return threadId;
}

namespace testing {
void failThreadStarts(int count)
{
    s_failingStarts.store(count);
}
} // namespace testing

} // namespace Nearfield
