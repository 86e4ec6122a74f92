#pragma once

#include "nearfield/core/NearfieldThread_p.h"

#include <QObject>
#include <QTimer>
#include <QVector>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

// Holds a worker thread busy until open() (or destruction), so that work posted meanwhile is
// still pending; bounded, so a failing test cannot hang the worker.
class WorkerGate
{
public:
    explicit WorkerGate(const std::shared_ptr<Nearfield::NearfieldThread> &worker)
    {
        auto released = gate.get_future().share();
        worker->postTask([released] { released.wait_for(std::chrono::seconds(10)); });
    }
    ~WorkerGate() { open(); }
    WorkerGate(const WorkerGate &) = delete;
    WorkerGate &operator=(const WorkerGate &) = delete;

    void open()
    {
        if (!opened) {
            opened = true;
            gate.set_value();
        }
    }

private:
    std::promise<void> gate;
    bool opened = false;
};

// Waits until every task posted to the worker so far has run; false after ten seconds.
inline bool drainWorker(const std::shared_ptr<Nearfield::NearfieldThread> &worker)
{
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    worker->postTask([done] { done->set_value(); });
    return future.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

// Stops the worker, waits for its end and lets go of it: a case's cleanup of the worker it made.
inline void stopWorker(std::shared_ptr<Nearfield::NearfieldThread> &worker)
{
    if (!worker)
        return;
    worker->stop();
    worker->waitForEnd();
    worker.reset();
}

// Keeps a worker slow while it lives: of every periodMs it spends holdMs asleep, so the work
// posted to it (a writer's blocks) waits as behind a slow disk. Main thread.
class SlowedWorker
{
public:
    SlowedWorker(const std::shared_ptr<Nearfield::NearfieldThread> &worker, int holdMs, int periodMs)
    {
        QObject::connect(&ticks, &QTimer::timeout, &ticks, [worker, holdMs] {
            worker->postTask([holdMs] { std::this_thread::sleep_for(std::chrono::milliseconds(holdMs)); });
        });
        ticks.start(periodMs);
    }
    SlowedWorker(const SlowedWorker &) = delete;
    SlowedWorker &operator=(const SlowedWorker &) = delete;

private:
    QTimer ticks;
};

// Workers of a test's own, and their end: each stopped and joined.
inline QVector<std::shared_ptr<Nearfield::NearfieldThread>> startWorkers(int count)
{
    QVector<std::shared_ptr<Nearfield::NearfieldThread>> workers;
    for (int i = 0; i < count; ++i)
        workers.append(Nearfield::NearfieldThread::create());
    return workers;
}

inline void stopWorkers(const QVector<std::shared_ptr<Nearfield::NearfieldThread>> &workers)
{
    for (const std::shared_ptr<Nearfield::NearfieldThread> &worker : workers) {
        worker->stop();
        worker->waitForEnd();
    }
}
