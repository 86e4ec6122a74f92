#pragma once

#include "nearfield/core/TransferSizes_p.h"

#include <QByteArray>
#include <QFile>
#include <QVector>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace Nearfield {

class NearfieldThread;
class VersionMd5Caler;

// Hashes the blocks of a connection's downloads on a few digest workers while the writer's
// worker goes on writing, so several files' digests are made at once. A download's blocks go to
// one worker at a time, in the order written; its last block waits for the earlier ones and is
// added on the writer's worker itself, which alone touches the file, so the digest and its
// fall-back to the disk are the ones made in the writer. At most maxPendingBlocks handed over
// and not yet hashed: past them the writer waits (their buffers stay held until hashed).
class DigestPipeline : public std::enable_shared_from_this<DigestPipeline>
{
public:
    static constexpr int maxPendingBlocks = Counts::DigestPendingBlocks;

    explicit DigestPipeline(const QVector<std::shared_ptr<NearfieldThread>> &workers);

    // Writer's worker: adds a block just written to the download's digest; a null pipeline adds
    // it at once.
    static void addBlock(const std::shared_ptr<DigestPipeline> &pipeline, const std::shared_ptr<VersionMd5Caler> &caler,
                         const std::shared_ptr<QFile> &file, qint64 offset, const QByteArray &bytes, bool last);
    // Main thread, as a block arrives: hands it to a worker unless maxPendingBlocks wait already
    // or a worker stopped, never waiting. False when not taken: the writer then hands over this
    // block and the download's next ones, so that they stay in order.
    bool tryAddBlock(const std::shared_ptr<VersionMd5Caler> &caler, qint64 offset, const QByteArray &bytes);

    int workerCount() const { return workers.size(); }
    // Blocks handed over and not yet hashed, and the most there were at once.
    int pendingBlocks() const;
    int peakPendingBlocks() const;

private:
    struct Download
    {
        int lane = 0;
        int pending = 0;
        // A worker is hashing one of its blocks now.
        bool running = false;
        // The writer went on without the blocks still waiting: they are not hashed any more.
        bool abandoned = false;
    };

    // False when no worker takes it: the caller hashes the block itself. Without wait, also
    // when maxPendingBlocks wait or a worker stopped.
    bool handOver(const std::shared_ptr<VersionMd5Caler> &caler, qint64 offset, const QByteArray &bytes, bool wait);
    // False when the writer already went on without the block.
    bool startHashing(const VersionMd5Caler *caler);
    void hashed(const VersionMd5Caler *caler, int lane);
    // Until the download has no block waiting, or its worker stopped and none of its blocks is
    // being hashed; then the blocks left waiting are abandoned.
    void drain(const VersionMd5Caler *caler);
    bool anyStopped() const;

    const QVector<std::shared_ptr<NearfieldThread>> workers;
    mutable std::mutex mutex;
    std::condition_variable changed;
    // Only downloads with blocks waiting; one without may go to another worker next time.
    std::unordered_map<const VersionMd5Caler *, Download> downloads;
    QVector<int> laneLoad;
    int pending = 0;
    int peak = 0;
};

} // namespace Nearfield
