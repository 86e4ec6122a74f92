#include "nearfield/transfer/RecordJobs.h"

#include "nearfield/core/NearfieldThread_p.h"
#include "nearfield/core/SingletonAccess_p.h"
#include "nearfield/transfer/ContinueConfigFile.h"
#include "nearfield/transfer/PendingRemovals.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

namespace Nearfield {

namespace {
RecordJobs *s_instance = nullptr;
} // namespace

RecordJobs *RecordJobs::instance()
{
    return singletonInstance(QStringLiteral("NearRecordJobs"), s_instance, [] { return new RecordJobs(); });
}

bool RecordJobs::queueWrite(const std::shared_ptr<NearfieldThread> &worker, const QString &path,
                            const NearFileInfo &record)
{
    Job job;
    job.path = path;
    job.record = record;
    return queue(worker, job);
}

bool RecordJobs::queueRemove(const std::shared_ptr<NearfieldThread> &worker, const QString &path)
{
    Job job;
    job.path = path;
    job.remove = true;
    return queue(worker, job);
}

bool RecordJobs::queue(const std::shared_ptr<NearfieldThread> &worker, Job job)
{
    if (!worker || worker->isStopped() || job.path.isEmpty())
        return false;
    bool post = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Lanes of workers that are gone held jobs their queue dropped; a new worker may
        // have the address of one.
        for (auto it = m_lanes.begin(); it != m_lanes.end();) {
            const std::shared_ptr<NearfieldThread> held = it->worker.lock();
            if (!held || held->isStopped() || (it.key() == worker.get() && held != worker))
                it = m_lanes.erase(it);
            else
                ++it;
        }
        Lane &lane = m_lanes[worker.get()];
        lane.worker = worker;
        bool merged = false;
        for (Job &waiting : lane.jobs) {
            if (waiting.path != job.path)
                continue;
            if (job.remove && !waiting.remove)
                dropped.fetch_add(1);
            waiting = job;
            merged = true;
            break;
        }
        if (!merged)
            lane.jobs.append(job);
        post = !lane.batchPosted;
        lane.batchPosted = true;
    }
    if (!post)
        return true;
    const NearfieldThread *key = worker.get();
    const auto batch = [key] { RecordJobs::instance()->runBatch(key); };
    // The main thread's records go with the worker's next block or read, or after the delay,
    // rather than waking it for each file.
    const QCoreApplication *app = QCoreApplication::instance();
    if (delayMs.load() > 0 && app && QThread::currentThread() == app->thread()) {
        worker->postQuietTask(batch);
        armWake();
    } else {
        worker->postTask(batch);
    }
    return true;
}

void RecordJobs::armWake()
{
    if (wakeArmed.exchange(true))
        return;
    QTimer::singleShot(delayMs.load(), QCoreApplication::instance(), [] { RecordJobs::instance()->wakeWaiting(); });
}

void RecordJobs::wakeWaiting()
{
    wakeArmed.store(false);
    QVector<std::shared_ptr<NearfieldThread>> waiting;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Lane &lane : qAsConst(m_lanes)) {
            if (!lane.batchPosted)
                continue;
            if (std::shared_ptr<NearfieldThread> worker = lane.worker.lock())
                waiting.append(worker);
        }
    }
    for (const std::shared_ptr<NearfieldThread> &worker : qAsConst(waiting))
        worker->wakeUp();
}

void RecordJobs::runBatch(const NearfieldThread *key)
{
    QVector<Job> jobs;
    std::shared_ptr<std::mutex> running;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto lane = m_lanes.find(key);
        if (lane == m_lanes.end())
            return;
        running = lane->running;
        jobs.swap(lane->jobs);
        lane->batchPosted = false;
    }
    std::lock_guard<std::mutex> runLock(*running);
    run(jobs);
}

void RecordJobs::flush(const std::shared_ptr<NearfieldThread> &worker)
{
    if (!worker)
        return;
    QVector<Job> jobs;
    std::shared_ptr<std::mutex> running;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto lane = m_lanes.find(worker.get());
        if (lane == m_lanes.end() || lane->worker.lock() != worker)
            return;
        running = lane->running;
        jobs.swap(lane->jobs);
    }
    if (jobs.isEmpty())
        return;
    std::lock_guard<std::mutex> runLock(*running);
    run(jobs);
}

void RecordJobs::run(const QVector<Job> &jobs)
{
    // The next chance for records an ended transfer could not remove.
    PendingRemovals::instance()->retry();
    for (const Job &job : jobs) {
        if (job.remove) {
            PendingRemovals::instance()->removeIfPending(job.path);
        } else {
            ContinueConfigFile::writeNow(job.path, job.record);
            written.fetch_add(1);
        }
    }
}

void RecordJobs::forget(const QString &path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Lane &lane : m_lanes) {
        for (int i = 0; i < lane.jobs.size(); ++i) {
            if (lane.jobs.at(i).path == path) {
                if (!lane.jobs.at(i).remove)
                    dropped.fetch_add(1);
                lane.jobs.removeAt(i);
                return;
            }
        }
    }
}

} // namespace Nearfield
