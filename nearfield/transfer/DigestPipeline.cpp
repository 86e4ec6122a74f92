#include "nearfield/transfer/DigestPipeline.h"

#include "nearfield/core/NearfieldThread_p.h"
#include "nearfield/transfer/VersionMd5Caler.h"

#include <chrono>

namespace Nearfield {

namespace {
// A stopped worker drops what was posted to it: the waits look again this often.
constexpr auto recheck = std::chrono::milliseconds(50);
} // namespace

DigestPipeline::DigestPipeline(const QVector<std::shared_ptr<NearfieldThread>> &workers)
    : workers(workers)
    , laneLoad(workers.size(), 0)
{
}

void DigestPipeline::addBlock(const std::shared_ptr<DigestPipeline> &pipeline, const std::shared_ptr<VersionMd5Caler> &caler,
                              const std::shared_ptr<QFile> &file, qint64 offset, const QByteArray &bytes, bool last)
{
    if (!caler)
        return;
    if (pipeline && !last && pipeline->handOver(caler, offset, bytes, true))
        return;
    if (pipeline)
        pipeline->drain(caler.get());
    caler->addBlock(file, offset, bytes, last);
}

bool DigestPipeline::tryAddBlock(const std::shared_ptr<VersionMd5Caler> &caler, qint64 offset, const QByteArray &bytes)
{
    return caler && handOver(caler, offset, bytes, false);
}

bool DigestPipeline::anyStopped() const
{
    for (const std::shared_ptr<NearfieldThread> &worker : workers) {
        if (!worker || worker->isStopped())
            return true;
    }
    return false;
}

bool DigestPipeline::handOver(const std::shared_ptr<VersionMd5Caler> &caler, qint64 offset, const QByteArray &bytes,
                              bool wait)
{
    std::unique_lock<std::mutex> lock(mutex);
    if (workers.isEmpty())
        return false;
    if (!wait && (pending >= maxPendingBlocks || anyStopped()))
        return false;
    while (pending >= maxPendingBlocks && !anyStopped())
        changed.wait_for(lock, recheck);
    if (anyStopped()) {
        lock.unlock();
        drain(caler.get());
        return false;
    }
    Download &download = downloads[caler.get()];
    if (download.pending == 0) {
        int least = 0;
        for (int i = 1; i < laneLoad.size(); ++i) {
            if (laneLoad[i] < laneLoad[least])
                least = i;
        }
        download.lane = least;
    }
    const int lane = download.lane;
    ++download.pending;
    ++laneLoad[lane];
    peak = qMax(peak, ++pending);
    lock.unlock();
    const std::weak_ptr<DigestPipeline> weakSelf = weak_from_this();
    // Not last: the worker only hashes the bytes and never touches the file.
    workers[lane]->postTask([weakSelf, caler, offset, bytes, lane] {
        const std::shared_ptr<DigestPipeline> self = weakSelf.lock();
        if (!self)
            return;
        // A block skipped here leaves a gap, and the last block then hashes the file from disk.
        if (self->startHashing(caler.get()))
            caler->addBlock(nullptr, offset, bytes, false);
        self->hashed(caler.get(), lane);
    });
    return true;
}

bool DigestPipeline::startHashing(const VersionMd5Caler *caler)
{
    const std::lock_guard<std::mutex> lock(mutex);
    const auto found = downloads.find(caler);
    if (found == downloads.end() || found->second.abandoned)
        return false;
    found->second.running = true;
    return true;
}

void DigestPipeline::hashed(const VersionMd5Caler *caler, int lane)
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        const auto found = downloads.find(caler);
        if (found != downloads.end()) {
            found->second.running = false;
            if (--found->second.pending <= 0)
                downloads.erase(found);
        }
        --laneLoad[lane];
        --pending;
    }
    changed.notify_all();
}

void DigestPipeline::drain(const VersionMd5Caler *caler)
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        const auto found = downloads.find(caler);
        if (found == downloads.end())
            return;
        // A block being hashed is waited for even on a stopped worker: the caller goes on with
        // the same digest.
        if (anyStopped() && !found->second.running) {
            found->second.abandoned = true;
            return;
        }
        changed.wait_for(lock, recheck);
    }
}

int DigestPipeline::pendingBlocks() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return pending;
}

int DigestPipeline::peakPendingBlocks() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return peak;
}

} // namespace Nearfield
