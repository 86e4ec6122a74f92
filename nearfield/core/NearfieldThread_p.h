#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace Nearfield {

// A worker thread with one first-in, first-out queue of callables. It must be held by a
// std::shared_ptr before start(); while its loop runs the thread itself keeps it alive, so an
// owner ends it with stop() (or ThreadPoolManager::dropThread), not by letting go.
class NearfieldThread : public std::enable_shared_from_this<NearfieldThread>
{
public:
    using Task = std::function<void()>;

    NearfieldThread() = default;
    ~NearfieldThread();

    NearfieldThread(const NearfieldThread &) = delete;
    NearfieldThread &operator=(const NearfieldThread &) = delete;

    // Makes and starts a worker; empty when the system refuses a thread.
    static std::shared_ptr<NearfieldThread> create();

    // False when the object is not held by a shared pointer, was started before, or the
    // system refuses a thread; never throws.
    bool start();
    // Any thread. Dropped silently once stopped.
    void postTask(Task task);
    // In the same order, but a sleeping worker is not woken for it: it runs with the next
    // task posted, or after wakeUp.
    void postQuietTask(Task task);
    // Wakes a sleeping worker that holds quiet tasks.
    void wakeUp();
    // Any thread, any number of times. The running task finishes, the queued ones are dropped.
    void stop();
    bool isStopped() const;
    // Waits for the thread to end and joins it, at most timeoutMs (-1: no bound). True once
    // it has ended or was never started; false on the worker itself or when the time ran out.
    bool waitForEnd(int timeoutMs = -1);
    // The loop has returned: a join now takes no time.
    bool hasEnded() const;
    std::thread::id getThreadId() const;
    // Tasks posted and not yet taken; whether the loop sleeps for want of tasks; how often a
    // post woke it.
    int queuedCount() const;
    bool isWaiting() const;
    int wakeUpCount() const { return wakeUps.load(); }

private:
    static void entry(std::weak_ptr<NearfieldThread> weakSelf);
    void loop();
    void post(Task task, bool wakeIfSleeping);
    // Under mutex: true when the worker sleeps and the caller is the one to signal it.
    bool claimWake();
    void signalWake();

    std::shared_ptr<std::thread> thread;
    std::thread::id threadId;
    std::atomic_bool stopFlag{false};
    mutable std::mutex mutex;
    std::condition_variable condition;
    std::deque<Task> tasks;
    // The loop waits for tasks and nobody woke it yet; under mutex.
    bool sleeping = false;
    // A wake-up is due even though only quiet tasks wait; under mutex.
    bool wakeDue = false;
    std::atomic_int wakeUps{0};
    // Serialises join/detach of the thread object.
    std::mutex joinMutex;
    // Set under endMutex when the loop returns.
    bool ended = false;
    mutable std::mutex endMutex;
    std::condition_variable endCondition;
};

namespace testing {
// Makes the next `count` thread starts fail as if the system refused them.
void failThreadStarts(int count);
} // namespace testing

} // namespace Nearfield
