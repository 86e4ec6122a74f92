#include "nearfield/transfer/RecordJobs.h"

#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/core/NearfieldThread_p.h"
#include "nearfield/core/SingletonAccess_p.h"
#include "nearfield/transfer/ContinueConfigFile.h"
#include "nearfield/transfer/PendingRemovals.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <limits>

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

namespace {

qint64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool onMainThread()
{
    const QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

} // namespace

bool RecordJobs::queue(const std::shared_ptr<NearfieldThread> &worker, Job job)
{
    if (!worker || worker->isStopped() || job.path.isEmpty())
        return false;
    // The main thread's records wait: a file that ends meanwhile needs none, and the others go
    // with the worker's next block or read, or once the delay has passed.
    const int delay = onMainThread() ? delayMs.load() : 0;
    const qint64 now = nowMs();
    if (!job.remove && delay > 0)
        job.heldUntilMs = now + delay;
    bool post = false;
    bool droppedWrite = false;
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
            droppedWrite = job.remove && !waiting.remove;
            // A record written again and again still waits no longer than the first time.
            if (!job.remove && !waiting.remove)
                job.heldUntilMs = qMin(job.heldUntilMs, waiting.heldUntilMs);
            waiting = job;
            merged = true;
            break;
        }
        if (!merged)
            lane.jobs.append(job);
        post = !lane.batchPosted && job.heldUntilMs <= now;
        lane.batchPosted = lane.batchPosted || post;
    }
    if (droppedWrite)
        noteDropped(job.path);
    if (delay > 0)
        armWake(now + delay);
    if (!post)
        return true;
    const NearfieldThread *key = worker.get();
    const auto batch = [key] { RecordJobs::instance()->runBatch(key); };
    if (delay > 0)
        worker->postQuietTask(batch);
    else
        worker->postTask(batch);
    return true;
}

void RecordJobs::armWake(qint64 dueAtMs)
{
    // One timer for the earliest due time; a later one is armed again from its pass.
    qint64 armed = wakeAtMs.load();
    do {
        if (armed >= 0 && armed <= dueAtMs)
            return;
    } while (!wakeAtMs.compare_exchange_weak(armed, dueAtMs));
    QTimer::singleShot(int(qBound<qint64>(1, dueAtMs - nowMs(), std::numeric_limits<int>::max())),
                       QCoreApplication::instance(),
                       [] { RecordJobs::instance()->wakeWaiting(); });
}

void RecordJobs::wakeWaiting()
{
    const qint64 now = nowMs();
    // A pass before the armed time (a timer armed for an earlier delay) changes nothing.
    qint64 armed = wakeAtMs.load();
    if (armed > now)
        return;
    wakeAtMs.compare_exchange_strong(armed, -1);
    qint64 nextDue = -1;
    QVector<std::shared_ptr<NearfieldThread>> toWake;
    QVector<std::shared_ptr<NearfieldThread>> toPost;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (Lane &lane : m_lanes) {
            const std::shared_ptr<NearfieldThread> worker = lane.worker.lock();
            if (!worker)
                continue;
            bool due = false;
            for (const Job &job : qAsConst(lane.jobs)) {
                if (job.heldUntilMs <= now)
                    due = true;
                else if (nextDue < 0 || job.heldUntilMs < nextDue)
                    nextDue = job.heldUntilMs;
            }
            if (lane.batchPosted) {
                toWake.append(worker);
            } else if (due) {
                lane.batchPosted = true;
                toPost.append(worker);
            }
        }
    }
    for (const std::shared_ptr<NearfieldThread> &worker : qAsConst(toWake))
        worker->wakeUp();
    for (const std::shared_ptr<NearfieldThread> &worker : qAsConst(toPost)) {
        const NearfieldThread *key = worker.get();
        worker->postTask([key] { RecordJobs::instance()->runBatch(key); });
    }
    if (nextDue >= 0)
        armWake(nextDue);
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
        // Records still held stay for a later batch.
        const qint64 now = nowMs();
        for (int i = 0; i < lane->jobs.size();) {
            if (lane->jobs.at(i).heldUntilMs <= now)
                jobs.append(lane->jobs.takeAt(i));
            else
                ++i;
        }
        lane->batchPosted = false;
    }
    if (jobs.isEmpty())
        return;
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
    bool droppedWrite = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (Lane &lane : m_lanes) {
            for (int i = 0; i < lane.jobs.size(); ++i) {
                if (lane.jobs.at(i).path == path) {
                    droppedWrite = !lane.jobs.at(i).remove;
                    lane.jobs.removeAt(i);
                    break;
                }
            }
        }
    }
    if (droppedWrite)
        noteDropped(path);
}

void RecordJobs::noteDropped(const QString &path)
{
    dropped.fetch_add(1);
    NF_LOG(QStringLiteral("transfer ended before its resume file was written, none written path = %1").arg(path));
}

} // namespace Nearfield
