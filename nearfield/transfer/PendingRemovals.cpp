/*
 * Keeps one map, under one mutex, from a file's path to the worker that was asked to remove it. A
 * path enters through remember() before the removal is posted, and leaves when removeIfPending()
 * or retry() succeeds or when forget() clears it for a new file. Deleting happens with the mutex
 * held, so a forget() on another thread waits until a removal under way has ended.
 */
#include "nearfield/transfer/PendingRemovals.h"

#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/core/NearfieldThread_p.h"
#include "nearfield/core/SingletonAccess_p.h"

#include <QFile>
#include <QFileInfo>

namespace Nearfield {

namespace {

PendingRemovals *s_instance = nullptr;

// Gone already counts as removed.
bool removeFile(const QString &path)
{
    // exists() follows links, so a dangling symlink looks absent; isSymLink() keeps it from
    // counting as gone.
    const QFileInfo info(path);
    return (!info.exists() && !info.isSymLink()) || QFile::remove(path);
}

} // namespace

PendingRemovals *PendingRemovals::instance()
{
    return singletonInstance(QStringLiteral("NearPendingRemovals"), s_instance, [] { return new PendingRemovals(); });
}

void PendingRemovals::remember(const QString &path, const std::shared_ptr<NearfieldThread> &worker)
{
    if (path.isEmpty())
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    // At the bound a path already in the map still passes, since replacing its entry adds none.
    if (m_paths.size() >= maxPending && !m_paths.contains(path)) {
        NF_LOG(QStringLiteral("too many removals pending, not kept path = %1").arg(path));
        return;
    }
    // Remembering a path again replaces its entry: the new worker counts and tried starts over.
    m_paths.insert(path, Entry{worker, false});
}

void PendingRemovals::forget(const QString &path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_paths.remove(path);
}

bool PendingRemovals::isPending(const QString &path) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_paths.contains(path);
}

void PendingRemovals::removeIfPending(const QString &path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_paths.find(path);
    if (it == m_paths.end())
        return;
    if (removeFile(path)) {
        m_paths.erase(it);
        return;
    }
    // Makes the path due at the next retry(), even while its worker still runs.
    it->tried = true;
    NF_LOG(QStringLiteral("remove failed, tried again later, path = %1").arg(path));
}

void PendingRemovals::retry()
{
    // Under the lock: a record written anew meanwhile is forgotten first or removed first,
    // never removed after it was written.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_paths.begin(); it != m_paths.end();) {
        // No worker given and a worker since destroyed both lock to null, which makes the path
        // due.
        const std::shared_ptr<NearfieldThread> worker = it->worker.lock();
        const bool due = it->tried || !worker || worker->isStopped();
        if (due && removeFile(it.key())) {
            NF_LOG(QStringLiteral("removed at last, path = %1").arg(it.key()));
            it = m_paths.erase(it);
            continue;
        }
        it->tried = it->tried || due;
        ++it;
    }
}

int PendingRemovals::pendingCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_paths.size();
}

} // namespace Nearfield
