#pragma once

#include "nearfield/connection/ChannelFileController.h"
#include "nearfield/core/FileCallback_p.h"
#include "nearfield/core/NearFileInfo.h"
#include "nearfield/core/NearfieldEnums.h"
#include "nearfield/core/TransferSizes_p.h"

#include <QElapsedTimer>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVector>

#include <atomic>
#include <functional>
#include <memory>

class QFile;

namespace Nearfield {

class DigestPipeline;
class DownloadBudget;
class FileWriteController;
class FileWriteSignaler;
class NearfieldThread;
class ThreadPoolManager;
class VersionMd5Caler;
class WrittenRanges;

namespace testing {
// The writer's worker, so that a test can hold it busy.
std::shared_ptr<NearfieldThread> writerThread(const FileWriteController &writer);
// A steady slow disk: the worker waits this long before writing each block.
void setWriterBlockDelayMs(FileWriteController &writer, int ms);
// Another bound than maxPendingBlocks, so that a test reaches it with few blocks.
void setWriterPendingBound(FileWriteController &writer, int blocks);
} // namespace testing

// The receive side of files on one connection: registers downloads, writes their blocks in
// arrival order on a worker of its own with a running digest, and keeps each download's
// "receive" resume file. Main thread only; held by a shared pointer whose deleter calls
// deleteLater (makeDeleteLaterShared).
//
// Every writeFileBlock calls its callback exactly once, later, on the main thread:
//   0 written; 10 not written (no such download, its write failed, the worker has stopped, or
//   the blocks left it in more than WrittenRanges::maxRanges pieces);
//   11 seek failed; 12 the block lies outside the file; 15 digest mismatch at the last block;
//   4 dropped because the download is paused or was cancelled here (nothing to answer).
// Any result but 0 and 4 has ended the download; its partial file, cut back to what was
// written without a gap (to nothing after a digest mismatch), and its resume file stay for a
// continue.
class FileWriteController : public QObject,
                            public ChannelFileController,
                            public std::enable_shared_from_this<FileWriteController>
{
    Q_OBJECT
public:
    // The time counts only while nothing of the connection waits to be read or handled: a
    // stall of our own costs nothing.
    static constexpr int defaultBlockTimeoutMs = Deadlines::DownloadBlockGapMs;
    static constexpr int maxDeadlinesWhileBusy = Counts::DeadlinesWhileBusy;
    static constexpr int defaultParkAfterMs = Deadlines::SenderPauseParkMs;
    static constexpr int defaultPausedFailMs = Deadlines::SenderPauseFailMs;
    // Past this many blocks waiting for the disk, of one download or of the connection,
    // acknowledge only after write.
    static constexpr int maxQueuedBeforeAck = Counts::EarlyAckMaxWaitingBlocks;
    // Blocks waiting for the disk on the whole connection; beyond it the connection is not read
    // (diskBacklog) until the writer is down to the low mark.
    static constexpr int maxPendingBlocks = Counts::DiskBacklogHighBlocks;
    // Downloads registered at once on one connection; a peer that opens more is answered busy.
    static constexpr int maxDownloads = Counts::DownloadsPerConnection;
    // Lengths beyond any file system; a peer announcing one is refused.
    static constexpr qint64 maxFileLength = qint64(1) << 52;

    FileWriteController();
    ~FileWriteController() override;

    // Takes a worker of the pool; makes the download directory and its private "config" one.
    void init(const std::shared_ptr<ThreadPoolManager> &pool, const QString &path);
    // Stops the worker (the connection ended); blocks still queued are not written.
    void unInit() override;

    // Registers a download and opens its file, returning the file's path; empty when the
    // download is refused: maxDownloads registered already (or the budget shared with
    // the other connections spent, or the peer address's share of it), a length below 0 or
    // beyond maxFileLength, more than the directory's free space less what the open downloads
    // still need there, no free name, or a file that cannot be created. A new download always
    // makes a new file, mode 0600 until it is complete: it is written under the partial name of
    // a free name in the download directory (or in the save path when that is an absolute
    // directory) and takes that name (or the next free one) once complete; an absolute file save
    // path is written under a temporary name beside it and replaces it only once complete. A
    // continued download reopens the record's own
    // file (made anew when it is gone), its whole-file digest taking in the bytes on disk first.
    // A download of 0 bytes is complete (its digest checked) when this returns a path.
    // Why refused, when why is given: PlacesFull for the place bounds alone (the connection's,
    // the budget's or the address's share), which free again as downloads end.
    enum class Refusal { None, PlacesFull, Refused };
    QString addDownloadFile(const NearFileInfo &fileInfo, const QString &savePath, bool isContinue,
                            Refusal *why = nullptr);
    void writeFileBlock(const QString &fileId, qint64 offset, const QByteArray &bytes, const FileCallback &callback);
    // Paused by the host here, a download keeps its place for as long as it likes; paused by its
    // sender, it gives the place back (its file closed) after the park bound and fails after
    // the fail bound.
    void pauseTask(const QString &fileId, bool bySender = false);
    // False when the download had given back its place and none is free (or the free space
    // no longer holds what it needs): it stays paused.
    bool resumeTask(const QString &fileId);
    // Whether the download gave back its place while paused.
    bool isParked(const QString &fileId) const;
    // Ends a download, deleting its partial file and resume file.
    bool cancelTask(const QString &fileId);
    // Forgets a download, deleting only its resume file.
    bool removeTask(const QString &fileId);
    // Forgets a download and keeps both its partial file (cut back to what was written without
    // a gap) and its resume file, so that a later continue can take it up again.
    bool releaseTask(const QString &fileId);
    bool findFileInfoByFileId(const QString &fileId, NearFileInfo *fileInfo) const override;
    bool findFileInfoByOwnerId(const QString &ownerId, NearFileInfo *fileInfo) const override;
    // Whether a block of the download is to be dropped unanswered (result 4): it is paused,
    // or was cancelled here.
    bool dropsBlocksOf(const QString &fileId) const;

    // Blocks of the download posted and not yet written.
    int queuedBlockCount(const QString &fileId) const { return pendingWrites.value(fileId); }
    // So many blocks wait for the disk, of the download or of the whole connection, that the
    // next one should be acknowledged only once written. Counted per download only, a hundred
    // downloads in rotation each took their early acknowledgements and the connection's blocks
    // went past maxPendingBlocks; counted for the connection too, the sender's window keeps them
    // below it.
    bool needsAckAfterWrite(const QString &fileId) const
    {
        return queuedBlockCount(fileId) > maxQueuedBeforeAck || pendingTotal > maxQueuedBeforeAck;
    }
    // Blocks of the connection posted and not yet written.
    int pendingBlockCount() const { return pendingTotal; }
    // Whether more than maxPendingBlocks wait and the writer has not caught up by half since:
    // the connection is not read meanwhile, and no block arriving is not the peer's fault.
    bool isDiskBacklogged() const { return backlogged; }

    QString getWriteDir() const { return writeDir; }
    QString getConfigDir() const { return configDir; }
    // The "ProgressNotifyPrecision" setting as it was when the writer was set up.
    int progressPrecision() const { return notifyPrecision; }
    // The resume file the download writes, empty when it writes none.
    QString recordPathOf(const QString &fileId) const
    {
        const auto place = places.constFind(fileId);
        return place == places.constEnd() ? QString() : place->configPath;
    }
    bool hasWatchdog() const { return watchTimer.isActive(); }
    void setBlockTimeoutMs(int ms);
    void setPausedBoundsMs(int parkAfterMs, int failAfterMs);
    // Shared with the other connections' writers: a download is refused while it is spent, or
    // while the peer's address has used up its share; before the first download.
    void setDownloadBudget(const std::shared_ptr<DownloadBudget> &shared, const QString &peerAddress);
    // Whether the connection holds input not yet handed to this writer (bytes in its socket,
    // frames being cut, packages not yet handled), or its reading waits on our own
    // back-pressure: the watchdog then lets no download's time run.
    void setInputWaiting(const std::function<bool()> &probe) override { inputWaiting = probe; }
    // The handler runs on each diskBacklog, for as long as this writer lives.
    void setDiskBacklogHandler(const std::function<void(bool behind)> &handler) override;
    // A seam for tests: the bytes free for a new file in the directory, -1 when unknown.
    void setFreeSpaceQuery(const std::function<qint64(const QString &dir)> &query) { freeSpace = query; }

    static QString getFreeFilePath(const QString &directory, const QString &name, QString *partialPath = nullptr);

Q_SIGNALS:
    // The download has ended here (file closed, partial file and resume file kept): no block
    // came in time, or its sender kept it paused past the bound (paused true).
    void writeBlockTimeout(const QString &fileId, bool paused);
    // The blocks waiting for the disk went over maxPendingBlocks (true), or back to half of it.
    void diskBacklog(bool behind);

public Q_SLOTS:
    void onWriteFileBlockFinish(Nearfield::TransferFileResult result, QString fileId, qlonglong offset, bool last,
                                Nearfield::FileCallback callback);

private:
    friend std::shared_ptr<NearfieldThread> testing::writerThread(const FileWriteController &writer);
    friend void testing::setWriterBlockDelayMs(FileWriteController &writer, int ms);
    friend void testing::setWriterPendingBound(FileWriteController &writer, int blocks);

    struct ThreadWriteInfo
    {
        std::shared_ptr<VersionMd5Caler> md5Caler;
        std::shared_ptr<QFile> file;
        QString path;
        std::shared_ptr<WrittenRanges> written;
        // Set on the worker by the last block: where the complete download went.
        std::shared_ptr<QString> placedPath;
        QString configPath;
        // Set on the worker once the last block removed the resume file itself.
        std::shared_ptr<std::atomic_bool> recordGone;
        std::shared_ptr<std::atomic_int> abort;
        // Main thread: blocks go to the digest workers as they arrive until one finds no room;
        // that one and the rest go from the writer, after it, as they did.
        bool digestOnWriter = false;
        bool deleteFileOnRelease = false;
        bool deleteConfigOnRelease = false;
        // A kept partial file is cut back to what a continue may go on after.
        enum class CutBack { None, ToWritten, ToNothing } cutBack = CutBack::None;
    };

    // addDownloadFile's work; sets why only for the place bounds.
    QString openDownload(const NearFileInfo &fileInfo, const QString &savePath, bool isContinue, Refusal *why);
    // Opens the download's file; false when it could not be opened or created.
    // dir: the directory of fileInfo.filePath, found by the caller for its place check.
    bool innerOpenFile(const NearFileInfo &fileInfo, bool isContinue, const QString &dir);
    QString asynWriteConfig(const NearFileInfo &fileInfo);
    void releaseWriteInfo(const QString &fileId, bool deleteFile, bool deleteConfig, int abortResult,
                          ThreadWriteInfo::CutBack cutBack = ThreadWriteInfo::CutBack::ToWritten);
    // The download failed: ends it, keeping the partial file and the resume file.
    void failWriteInfo(const QString &fileId, TransferFileResult result);
    void release(const std::shared_ptr<ThreadWriteInfo> &state);
    // Each download's place and clocks, beside its record.
    struct Place
    {
        // On the progress clock and on the run clock: the last block, or when the wait for one
        // began.
        qint64 lastBlockAt = 0;
        qint64 lastBlockRunAt = 0;
        // Waits for blocks; a continued download only from its first block on.
        bool armed = false;
        // On the run clock, while paused by the sender; -1 otherwise.
        qint64 senderPausedAt = -1;
        // Gave back its place while paused: no file open, nothing reserved.
        bool parked = false;
        QString volume;
        qint64 reserved = 0;
        QString configPath;
    };

    // Inserts into downloads, taking a place of the budget and reserving what it still needs.
    void registerDownload(const std::shared_ptr<NearFileInfo> &record, const QString &configPath, const QString &dir);
    void givePlace(Place &place);
    // Why a download cannot take a place now, for the log; empty when it can.
    QString placeRefusal(const QString &dir, qint64 needed) const;
    qint64 freeBytesIn(const QString &dir) const;
    // The root of the directory's volume, looked up once: a look-up reads the whole mount table.
    QString volumeOf(const QString &dir) const;
    int tickIntervalMs() const;
    void startWatch();
    // A block came, or the wait for one begins now.
    void markAlive(Place &place);
    void onWatchTick();
    void stopWatchIfIdle();
    void park(const QString &fileId);
    bool unpark(const QString &fileId);
    void answerLater(const FileCallback &callback, TransferFileResult result, const QString &fileId);
    // Runs on the worker after what is queued there, or at once when it has stopped.
    void postOrRun(const std::function<void()> &work);
    // Deletes a file on the worker after what is queued there, or at the next chance.
    void removeFileLater(const QString &path);
    bool endDownload(const QString &fileId, bool deleteFile, bool deleteConfig);
    void rememberCancelled(const QString &fileId);

    QMap<QString, std::shared_ptr<NearFileInfo>> downloads;
    QMap<QString, std::shared_ptr<ThreadWriteInfo>> writeInfos;
    // Blocks posted and not yet reported back, by file id.
    QMap<QString, int> pendingWrites;
    int pendingTotal = 0;
    bool backlogged = false;
    // Downloads cancelled here, whose late blocks are dropped rather than answered.
    QStringList cancelledIds;
    std::shared_ptr<NearfieldThread> thread;
    // The downloads' digests, hashed beside the writer.
    QVector<std::shared_ptr<NearfieldThread>> digestWorkers;
    std::shared_ptr<DigestPipeline> digests;
    std::weak_ptr<ThreadPoolManager> pool;
    QString writeDir;
    QString configDir;
    int notifyPrecision = 2;
    std::shared_ptr<FileWriteSignaler> signaler;
    QMap<QString, Place> places;
    // One timer looks at every download's clocks a few times per bound.
    QTimer watchTimer;
    QElapsedTimer wallClock;
    qint64 lastTickAt = 0;
    // Advance with the ticks, by at most two intervals a tick, so a stalled event loop costs
    // little; the progress clock stands still while input of the connection waits.
    qint64 runClockMs = 0;
    qint64 progressClockMs = 0;
    std::function<bool()> inputWaiting;
    std::function<qint64(const QString &)> freeSpace;
    // Directories of downloads (the download directory and the host's save paths) and their
    // volume's root; a handful, forgotten past maxVolumeRoots.
    mutable QHash<QString, QString> volumeRoots;
    static constexpr int maxVolumeRoots = 16;
    std::shared_ptr<DownloadBudget> budget;
    QString peerAddress;
    int blockTimeoutMs = defaultBlockTimeoutMs;
    int blockDelayMs = 0;
    int pendingBound = maxPendingBlocks;
    int parkAfterMs = defaultParkAfterMs;
    int pausedFailMs = defaultPausedFailMs;
};

} // namespace Nearfield
