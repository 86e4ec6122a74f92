#pragma once

#include "nearfield/core/TransferSizes_p.h"
#include "platform/zentrix/KSingleton.h"

#include <QHash>
#include <QString>

#include <memory>
#include <mutex>

namespace Nearfield {

class NearfieldThread;

// Files that ended transfers still have to remove (resume records, cancelled partial
// downloads): noted before the removal is posted to a worker and forgotten once it is done,
// so one that failed (a read-only directory) or never ran (the worker stopped first) is tried
// again at the next chance: the next record written, or the next block reader or writer
// started. In memory only: the record format stays as it is. Process-wide, reached through the
// host's registry; any thread.
class PendingRemovals : public zentrix::KSingleton
{
    Q_OBJECT
public:
    static constexpr int maxPending = Counts::PendingRemovalPaths;

    static PendingRemovals *instance();

    // The removal is posted to worker (none: done at once by the caller).
    void remember(const QString &path, const std::shared_ptr<NearfieldThread> &worker = nullptr);
    // The path is written anew: an older removal must not take the new file.
    void forget(const QString &path);
    // Removes path now if it is still to be removed (not written anew since it was
    // remembered); it stays remembered when the removal fails.
    void removeIfPending(const QString &path);
    // Tries again every remembered path whose removal failed or whose worker has stopped (its
    // queue is dropped); one still queued on a running worker waits for its turn there.
    void retry();
    int pendingCount() const;
    // The path's removal was asked and has not yet been done.
    bool isPending(const QString &path) const;

private:
    PendingRemovals() = default;

    struct Entry
    {
        std::weak_ptr<NearfieldThread> worker;
        bool tried = false;
    };
    mutable std::mutex m_mutex;
    QHash<QString, Entry> m_paths;
};

} // namespace Nearfield
