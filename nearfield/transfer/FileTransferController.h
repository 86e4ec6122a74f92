#pragma once

#include "nearfield/connection/ChannelFileController.h"
#include "nearfield/core/NearFileInfo.h"
#include "nearfield/core/NearfieldEnums.h"
#include "nearfield/core/TransferSizes_p.h"
#include "nearfield/transfer/SourceStamp.h"
#include "nearfield/transfer/TaskFileInfo.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

namespace Nearfield {

class FileTransferController;
class BlockBufferPool;
class BlockSendSpeedStrategyBase;
class CommonSignalObject;
class ConnectChannel;
class NearfieldThread;
class ThreadPoolManager;

namespace testing {
// The reader's worker, so that a test can hold it busy.
std::shared_ptr<NearfieldThread> readerThread(const FileTransferController &reader);
} // namespace testing

// The block reader of one connection: keeps the files being sent on it, reads them block by
// block in a fixed rotation on its own worker thread, and hands each block's task to the
// send-speed strategy. Writes the "send" resume file of each file it registers, on its worker,
// and deletes it once the last sender of that owner id is done. Main thread; held by a shared
// pointer that deletes it through the event loop.
class FileTransferController : public QObject,
                               public ChannelFileController,
                               public std::enable_shared_from_this<FileTransferController>
{
    Q_OBJECT
public:
    static constexpr qint64 blockSize = Sizes::FileBlockBytes;
    // Files of this connection at once from their digest until they end; the others wait their
    // turn here, in the order given.
    static constexpr int defaultMaxOpenFiles = Counts::SenderOpenFilesPerConnection;
    using PlaceGranted = std::function<void()>;
    // As the file information process answers a digest: the digest, the size, the result.
    using WholeFileRead = std::function<void(const QString &md5, qint64 size, TransferFileResult result)>;
    static constexpr qint64 maxReadAheadBytes = Sizes::ReadAheadBytes;
    static constexpr int defaultFirstBusyRetryMs = Deadlines::FirstBusyRetryMs;
    static constexpr int defaultMostBusyRetryMs = Deadlines::MostBusyRetryMs;

    explicit FileTransferController(const std::weak_ptr<ConnectChannel> &channel);
    ~FileTransferController() override;

    // The version picks the strategy: 1 paces by time, any other by acknowledgements.
    void init(const std::shared_ptr<ThreadPoolManager> &pool, const QString &writePath, int version);
    // The connection ended: stops and joins the worker (a running read finishes, queued ones
    // are dropped), drops the strategy and forgets the files. Their resume files stay.
    void unInit() override;

    // A file of one block at most (by the stamp, noted just before) is read once on the worker
    // and its digest made from those bytes; the handle and the bytes go to the file's
    // registration if it is made from within done, and its block then needs no read. False
    // (done is never called) when the file is larger, empty or cannot be opened, or there is
    // no worker: the caller has the digest made as for any file.
    bool readWholeFile(const NearFileInfo &record, const SourceStamp &stamp, const WholeFileRead &done);
    // A file larger than one block (by the stamp, noted just before), while no other file of the
    // connection has blocks to read: its first blocks, as many as its window takes and the
    // connection's read-ahead bytes leave room for, are read on the worker while its digest is
    // made elsewhere, and checked against the stamp once read. The handle and the blocks go to
    // the file's registration, so they leave as soon as the peer takes the file; a file that
    // ends first lets them go. False when nothing is read ahead.
    bool readAhead(const NearFileInfo &record, const SourceStamp &stamp);
    // Bytes of blocks read ahead (read whole or while the digest was made), or being read, that
    // have not gone yet; never above maxReadAheadBytes.
    qint64 readAheadHeld() const;
    // With a valid stamp the source is checked against it when its last block is read.
    bool addFile(const NearFileInfo &record, bool requestNow = false, const SourceStamp &stamp = SourceStamp());
    // Through the strategy: false when it allows no read, no file is due or there is no strategy.
    bool requestNextFileBlock();
    // Reads the next block of the rotation now (the strategies call it).
    bool innerRequestNextBlock();
    void pauseTask(const QString &fileId);
    // Offset -1 keeps the file's offset.
    bool resumeTask(const QString &fileId, qint64 offset);
    void cancelTask(const QString &fileId);
    // Forgets the file; keepConfig leaves its "send" resume file for a later recovery.
    void removeFile(const QString &fileId, bool keepConfig = false);
    // Asks a place for the file (record.fileId): granted through the event loop, now when one
    // is free or once one frees, in the order asked. While it waits the file is found by its
    // file and owner ids; pauseTask passes it over, resumeTask and removeFile act on it too.
    void waitForPlace(const NearFileInfo &record, const PlaceGranted &granted);
    bool isWaitingForPlace(const QString &fileId) const { return indexOfWaiting(fileId) >= 0; }
    // The peer had no download place for the file (it answered busy): the file gives back its
    // place and its registration, and waits again ahead of the files asked after it. Granted
    // (through granted) once a file of this connection ends or the retry interval has passed;
    // the files behind it wait until then, so a busy peer is asked again only that often.
    // A paused file waits paused, as pauseTask leaves a waiting one.
    void waitAfterBusy(const NearFileInfo &record, const PlaceGranted &granted, bool paused = false);
    // The first retry interval, doubling with each retry that finds the peer still busy up to
    // mostMs; a file that ends here starts it anew.
    void setBusyRetryMs(int firstMs, int mostMs);
    // Files holding a place, and files waiting for one.
    int placedCount() const { return placed.size(); }
    int waitingCount() const { return waiting.size(); }
    void setMaxOpenFiles(int count) { maxOpenFiles = count > 0 ? count : 1; }

    bool findFileInfoByFileId(const QString &fileId, NearFileInfo *out) const override;
    bool findFileInfoByOwnerId(const QString &ownerId, NearFileInfo *out) const override;
    std::shared_ptr<ConnectChannel> getChannel() const { return channel.lock(); }

    BlockSendSpeedStrategyBase *getStrategy() const { return strategy.get(); }
    QString getConfigDir() const { return configDir; }
    int fileCount() const { return files.size(); }
    // Blocks asked of the worker and not yet back, of the connection or of one file; the
    // strategies count them as on their way.
    int pendingReadCount() const { return pendingReads; }
    int pendingReadCount(const QString &fileId) const { return pendingReadsOfFile.value(fileId); }
    bool hasThread() const { return bool(thread); }

public Q_SLOTS:
    void onStreamBlockReady(Nearfield::NearFileInfo record, QByteArray bytes, qlonglong size,
                            Nearfield::TransferFileResult result);

private:
    std::shared_ptr<BlockSendSpeedStrategyBase> createSpeedStrategy(int version);
    std::shared_ptr<TaskFileInfo> createTaskFileInfo(const NearFileInfo &record);
    void asynWriteConfig(const TaskFileInfo &entry);
    void readBlock(const std::shared_ptr<TaskFileInfo> &entry, qint64 length);
    void onWholeFileRead(const QString &fileId, const std::shared_ptr<QFile> &file, const QByteArray &bytes,
                         const QString &md5, TransferFileResult result, const WholeFileRead &done);
    void onReadAhead(const QString &fileId, const std::shared_ptr<QFile> &file, const QList<QByteArray> &blocks);
    int indexOfAhead(const QString &fileId) const;
    // Lets go of what was read ahead for the file and not yet registered, or is being read.
    void dropReadAhead(const QString &fileId);
    int indexOfFileId(const QString &fileId) const;
    int indexOfWaiting(const QString &fileId) const;
    // Gives up the file's place or its turn, and lets the next files in.
    void releasePlace(const QString &fileId);
    void grantPlaces();
    // Lets go of the entry's claim on its owner id's "send" resume file: done with (remove),
    // the last claim deletes it unless a device lost its connection in the middle of it;
    // otherwise (the connection ended) the file stays for that device's recovery.
    void releaseConfig(const TaskFileInfo &entry, bool remove);
    // A block could not be read: its file must not complete with the hole. False when the
    // file is no longer registered.
    bool failFile(const QString &fileId, TransferFileResult result);

    QList<std::shared_ptr<TaskFileInfo>> files;
    std::shared_ptr<NearfieldThread> thread;
    std::weak_ptr<ThreadPoolManager> threadPool;
    std::shared_ptr<CommonSignalObject> signalObject;
    QString configDir;
    std::weak_ptr<ConnectChannel> channel;
    std::shared_ptr<BlockSendSpeedStrategyBase> strategy;
    std::shared_ptr<BlockBufferPool> buffers;
    int pendingReads = 0;
    QHash<QString, int> pendingReadsOfFile;
    // A file read whole, handed to its registration while its digest is answered.
    struct WholeFile
    {
        QString fileId;
        std::shared_ptr<QFile> file;
        QByteArray bytes;
    };
    WholeFile registering;
    // Files whose first blocks are read, or were read, while their digest is made; the bytes
    // count from the moment they are asked for.
    struct AheadRead
    {
        QString fileId;
        std::shared_ptr<QFile> file;
        QList<QByteArray> blocks;
        qint64 bytes = 0;
        bool reading = true;
    };
    QList<AheadRead> ahead;

    // The files waiting after a busy answer may ask again, in their order.
    void retryAfterBusy();
    void onBusyRetryTimer();

    struct WaitingFile
    {
        NearFileInfo record;
        PlaceGranted granted;
        // The order asked, which a file waiting again after a busy answer keeps.
        quint64 order = 0;
        bool paused = false;
        // Answered busy: waits for a file to end or for the retry interval, and holds back
        // the files behind it.
        bool afterBusy = false;
    };
    QList<WaitingFile> waiting;
    // How many entries of waiting each file id (lower case) has: a file that ends looks for
    // itself there, which walked all of a large send's files once for each.
    QHash<QString, int> waitingIds;
    // Entries marked afterBusy since the last retry, or more (one that left meanwhile).
    int afterBusyCount = 0;
    void noteWaiting(const QString &fileId, int change);
    quint64 nextOrder = 0;
    QTimer busyRetryTimer;
    int firstBusyRetryMs = defaultFirstBusyRetryMs;
    int mostBusyRetryMs = defaultMostBusyRetryMs;
    int busyRetryMs = defaultFirstBusyRetryMs;
    // File ids holding a place, lower case, and the order each was asked in.
    QSet<QString> placed;
    QHash<QString, quint64> orders;
    int maxOpenFiles = defaultMaxOpenFiles;

    friend std::shared_ptr<NearfieldThread> testing::readerThread(const FileTransferController &reader);
};

} // namespace Nearfield
