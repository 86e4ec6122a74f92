#pragma once

#include "nearfield/core/NearFileInfo.h"
#include "nearfield/core/TransferSizes_p.h"
#include "platform/zentrix/KSingleton.h"

#include <QHash>
#include <QString>
#include <QVector>

#include <atomic>
#include <memory>
#include <mutex>

namespace Nearfield {

class NearfieldThread;

// The resume-record writes and removals waiting for their worker, at most one a path: a
// write asked while one of the same path waits replaces it, a removal asked while a write of
// the path waits drops that write (the record never reaches the disk), and everything asked
// while a batch waits for its worker goes with that batch, one task for all of them. A worker
// that stops drops what waits, as its queue does. Process-wide, reached through the host's
// registry; any thread. A batch writes through ContinueConfigFile and removes through
// PendingRemovals, where the removal was noted before it was queued.
class RecordJobs : public zentrix::KSingleton
{
    Q_OBJECT
public:
    static RecordJobs *instance();

    // False, with nothing queued, when the worker is missing or stopped.
    bool queueWrite(const std::shared_ptr<NearfieldThread> &worker, const QString &path, const NearFileInfo &record);
    bool queueRemove(const std::shared_ptr<NearfieldThread> &worker, const QString &path);
    // On the path's worker, which removes the record itself now: what waits for the path goes.
    void forget(const QString &path);
    // The owner lets go of the worker, which may stop and drop its queue: what waits for it
    // runs now, on the calling thread, after a batch the worker is running.
    void flush(const std::shared_ptr<NearfieldThread> &worker);

    // A write queued from the main thread waits this long first, so a file that completes
    // meanwhile needs none; a removal from the main thread does not wake a sleeping worker but
    // goes with its next task, or after this long (0: the worker is woken at once).
    static constexpr int defaultDelayMs = Deadlines::RecordBatchDelayMs;
    void setDelayMs(int ms) { delayMs.store(ms > 0 ? ms : 0); }

    // Records written, and writes dropped because their removal came first, since the start.
    int writtenCount() const { return written.load(); }
    int droppedCount() const { return dropped.load(); }

private:
    RecordJobs() = default;

    struct Job
    {
        QString path;
        bool remove = false;
        NearFileInfo record;
        // A write queued from the main thread waits until then (steady clock), unless its
        // worker is let go first.
        qint64 heldUntilMs = 0;
    };
    struct Lane
    {
        std::weak_ptr<NearfieldThread> worker;
        QVector<Job> jobs;
        bool batchPosted = false;
        // Held while the lane's jobs run, so a flush never overtakes a batch.
        std::shared_ptr<std::mutex> running = std::make_shared<std::mutex>();
    };

    bool queue(const std::shared_ptr<NearfieldThread> &worker, Job job);
    void runBatch(const NearfieldThread *key);
    void run(const QVector<Job> &jobs);
    void noteDropped(const QString &path);
    // Main thread: once the delay has passed, wakes the workers whose batch still waits.
    void armWake(qint64 dueAtMs);
    void wakeWaiting();

    mutable std::mutex m_mutex;
    QHash<const NearfieldThread *, Lane> m_lanes;
    std::atomic_int written{0};
    std::atomic_int dropped{0};
    std::atomic_int delayMs{defaultDelayMs};
    // When the armed timer fires (steady clock), -1 when none is.
    std::atomic<qint64> wakeAtMs{-1};
};

} // namespace Nearfield
