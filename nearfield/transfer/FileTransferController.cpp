#include "nearfield/transfer/FileTransferController.h"

#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/core/CommonSignalObject_p.h"
#include "nearfield/core/DeleteLater_p.h"
#include "nearfield/core/FileHelpers_p.h"
#include "nearfield/core/NearFileInfo_p.h"
#include "nearfield/core/NearfieldFormats_p.h"
#include "nearfield/core/NearfieldKeys_p.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/core/NearfieldThread_p.h"
#include "nearfield/core/ThreadPoolManager_p.h"
#include "nearfield/transfer/AckRespondBlockSendStrategy.h"
#include "nearfield/transfer/AsynBlockGetter.h"
#include "nearfield/transfer/ContinueConfigFile.h"
#include "nearfield/transfer/SendConfigClaims.h"
#include "nearfield/transfer/FileTask.h"
#include "nearfield/transfer/Md5Digest.h"
#include "nearfield/transfer/PendingRemovals.h"
#include "nearfield/transfer/RecordJobs.h"
#include "nearfield/transfer/SenderBlockTask.h"
#include "nearfield/transfer/SenderFileTask.h"
#include "nearfield/transfer/TimeBlockSendStrategy.h"

#include <QDir>

namespace Nearfield {

namespace {

void registerTypes()
{
    registerNearFileInfoMetaType();
    qRegisterMetaType<TransferFileResult>("TransferFileResult");
    qRegisterMetaType<TransferFileResult>("Nearfield::TransferFileResult");
    qRegisterMetaType<TaskFileInfo>("TaskFileInfo");
    qRegisterMetaType<std::shared_ptr<TaskFileInfo>>("std::shared_ptr<TaskFileInfo>");
    qRegisterMetaType<std::shared_ptr<TaskFileInfo>>("std::shared_ptr<TaskFileInfo>const&");
}

bool sameId(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Worker thread: hands what a read found to the reader on the main thread, unless it is gone.
void answerOnMainThread(const std::weak_ptr<CommonSignalObject> &carrier,
                        const std::weak_ptr<FileTransferController> &owner,
                        const std::function<void(FileTransferController &)> &answer)
{
    // Locked for the length of the post, as an emit would be.
    const std::shared_ptr<CommonSignalObject> target = carrier.lock();
    if (!target)
        return;
    QMetaObject::invokeMethod(
        target.get(),
        [owner, answer] {
            if (const std::shared_ptr<FileTransferController> self = owner.lock())
                answer(*self);
        },
        Qt::QueuedConnection);
}

} // namespace

FileTransferController::FileTransferController(const std::weak_ptr<ConnectChannel> &channel)
    : signalObject(makeDeleteLaterShared(new CommonSignalObject()))
    , channel(channel)
    , buffers(std::make_shared<BlockBufferPool>())
{
    registerTypes();
    busyRetryTimer.setSingleShot(true);
    connect(&busyRetryTimer, &QTimer::timeout, this, &FileTransferController::onBusyRetryTimer);
}

FileTransferController::~FileTransferController()
{
    unInit();
}

void FileTransferController::init(const std::shared_ptr<ThreadPoolManager> &pool, const QString &writePath,
                                  int version)
{
    if (writePath.isEmpty()) {
        NF_LOG(QStringLiteral("writePath is empty"));
        return;
    }
    if (!pool)
        return;
    configDir = QDir::toNativeSeparators(QStringLiteral("%1/config").arg(QDir::cleanPath(writePath)));
    if (!thread) {
        thread = pool->getThread(WorkerRole::BlockRead);
        threadPool = pool;
    }
    connect(signalObject.get(), &CommonSignalObject::streamReady, this, &FileTransferController::onStreamBlockReady,
            Qt::UniqueConnection);
    strategy = createSpeedStrategy(version);
    // A new connection is the next chance for what ended transfers could not remove.
    if (thread && !thread->isStopped())
        thread->postTask([] { PendingRemovals::instance()->retry(); });
    NF_LOG(QStringLiteral("end"));
}

void FileTransferController::unInit()
{
    // No wait: the worker may be shared, and the reads still queued find us gone. A record
    // still waiting for it is what the recovery of its file needs.
    if (thread)
        RecordJobs::instance()->flush(thread);
    ThreadPoolManager::giveBack(threadPool, thread);
    thread.reset();
    strategy.reset();
    pendingReads = 0;
    pendingReadsOfFile.clear();
    waiting.clear();
    waitingIds.clear();
    afterBusyCount = 0;
    placed.clear();
    orders.clear();
    ahead.clear();
    registering = WholeFile();
    busyRetryTimer.stop();
    // The connection ending is a chance for removals that failed or whose worker stopped.
    PendingRemovals::instance()->retry();
    const QList<std::shared_ptr<TaskFileInfo>> left = files;
    files.clear();
    for (const std::shared_ptr<TaskFileInfo> &entry : left)
        releaseConfig(*entry, false);
}

std::shared_ptr<BlockSendSpeedStrategyBase> FileTransferController::createSpeedStrategy(int version)
{
    const std::weak_ptr<FileTransferController> self = weak_from_this();
    if (version == 1)
        return makeDeleteLaterShared<BlockSendSpeedStrategyBase>(new TimeBlockSendStrategy(self));
    return makeDeleteLaterShared<BlockSendSpeedStrategyBase>(new AckRespondBlockSendStrategy(self));
}

std::shared_ptr<TaskFileInfo> FileTransferController::createTaskFileInfo(const NearFileInfo &record)
{
    auto entry = std::make_shared<TaskFileInfo>();
    static_cast<NearFileInfo &>(*entry) = record;
    const int aheadIndex = indexOfAhead(record.fileId);
    if (registering.file && sameId(registering.fileId, record.fileId)) {
        entry->file = registering.file;
        if (!registering.bytes.isEmpty())
            entry->leadingBlocks.append(registering.bytes);
        registering = WholeFile();
    } else if (aheadIndex >= 0) {
        // Still being read: the blocks join the entry when they come.
        entry->file = ahead.at(aheadIndex).file;
        if (!ahead.at(aheadIndex).reading) {
            entry->leadingBlocks = ahead.at(aheadIndex).blocks;
            ahead.removeAt(aheadIndex);
        }
    } else {
        entry->file = openFile(record.filePath, QIODevice::ReadOnly, false);
    }
    if (!entry->file) {
        NF_LOG(QStringLiteral("open file failed"));
        return {};
    }
    NF_LOG(QStringLiteral("path = %1").arg(record.filePath));
    entry->configPath = ContinueConfigFile::configPath(configDir, record.ownerId, Keys::Send);
    asynWriteConfig(*entry);
    return entry;
}

void FileTransferController::waitForPlace(const NearFileInfo &record, const PlaceGranted &granted)
{
    WaitingFile entry;
    entry.record = record;
    entry.granted = granted;
    entry.order = nextOrder++;
    waiting.append(entry);
    noteWaiting(record.fileId, 1);
    grantPlaces();
}

void FileTransferController::waitAfterBusy(const NearFileInfo &record, const PlaceGranted &granted, bool paused)
{
    const QString key = record.fileId.toLower();
    const auto known = orders.constFind(key);
    WaitingFile entry;
    entry.record = record;
    entry.granted = granted;
    entry.order = known == orders.constEnd() ? nextOrder++ : *known;
    entry.afterBusy = true;
    ++afterBusyCount;
    entry.paused = paused;
    // Forgotten as a running file (its handle closed) without letting the next files in.
    const int index = indexOfFileId(record.fileId);
    if (index >= 0)
        releaseConfig(*files.takeAt(index), true);
    dropReadAhead(record.fileId);
    if (const std::shared_ptr<BlockSendSpeedStrategyBase> current = strategy)
        current->dropQueuedBlocks(record.fileId);
    placed.remove(key);
    int at = 0;
    while (at < waiting.size() && waiting.at(at).order < entry.order)
        ++at;
    waiting.insert(at, entry);
    noteWaiting(record.fileId, 1);
    NF_LOG(QStringLiteral("peer busy, waiting = %1, retry in %2 ms").arg(waiting.size()).arg(busyRetryMs));
    if (!busyRetryTimer.isActive())
        busyRetryTimer.start(busyRetryMs);
}

void FileTransferController::setBusyRetryMs(int firstMs, int mostMs)
{
    firstBusyRetryMs = qMax(1, firstMs);
    mostBusyRetryMs = qMax(firstBusyRetryMs, mostMs);
    busyRetryMs = firstBusyRetryMs;
}

void FileTransferController::retryAfterBusy()
{
    // Every file that ends asks: the walk over what waits only when a busy answer marked one.
    if (afterBusyCount > 0) {
        for (WaitingFile &entry : waiting)
            entry.afterBusy = false;
        afterBusyCount = 0;
    }
    grantPlaces();
}

void FileTransferController::onBusyRetryTimer()
{
    busyRetryMs = qMin(mostBusyRetryMs, busyRetryMs * 2);
    retryAfterBusy();
}

void FileTransferController::grantPlaces()
{
    for (int i = 0; i < waiting.size() && placed.size() < maxOpenFiles;) {
        if (waiting.at(i).paused) {
            ++i;
            continue;
        }
        // A busy peer is asked again by the first of them only when it may have a place.
        if (waiting.at(i).afterBusy)
            break;
        const WaitingFile entry = waiting.takeAt(i);
        noteWaiting(entry.record.fileId, -1);
        placed.insert(entry.record.fileId.toLower());
        orders.insert(entry.record.fileId.toLower(), entry.order);
        // Later, so that a file that fails at once does not release and grant inside this loop.
        const PlaceGranted granted = entry.granted;
        if (granted)
            QMetaObject::invokeMethod(this, granted, Qt::QueuedConnection);
    }
}

void FileTransferController::releasePlace(const QString &fileId)
{
    const int index = indexOfWaiting(fileId);
    if (index >= 0) {
        noteWaiting(waiting.at(index).record.fileId, -1);
        waiting.removeAt(index);
    }
    orders.remove(fileId.toLower());
    if (placed.remove(fileId.toLower())) {
        // A file that ends frees a place at the peer too: the busy ones ask again now.
        busyRetryMs = firstBusyRetryMs;
        retryAfterBusy();
    } else if (index >= 0) {
        grantPlaces();
    }
}

bool FileTransferController::addFile(const NearFileInfo &record, bool requestNow, const SourceStamp &stamp)
{
    const std::shared_ptr<TaskFileInfo> entry = createTaskFileInfo(record);
    if (!entry) {
        NF_LOG(QStringLiteral("failed"));
        return false;
    }
    entry->stamp = stamp;
    files.append(entry);
    if (!entry->configPath.isEmpty())
        SendConfigClaims::instance()->claim(entry->configPath);
    if (requestNow)
        requestNextFileBlock();
    NF_LOG(QStringLiteral("filePath = %1").arg(record.filePath));
    return true;
}

bool FileTransferController::readWholeFile(const NearFileInfo &record, const SourceStamp &stamp,
                                           const WholeFileRead &done)
{
    if (!thread || thread->isStopped() || !stamp.isValid() || stamp.size <= 0 || stamp.size > blockSize)
        return false;
    // Opened by the reader, not here: the open and its checks were a good part of what a small
    // file cost the main thread. Made here, so that the handle belongs to the main thread.
    const auto file = std::make_shared<QFile>(record.filePath);
    const QString fileId = record.fileId;
    const QString path = record.filePath;
    const std::weak_ptr<FileTransferController> owner = weak_from_this();
    const std::weak_ptr<CommonSignalObject> carrier = signalObject;
    thread->postTask([file, stamp, fileId, path, owner, carrier, done] {
        if (owner.expired())
            return;
        // A file that cannot be opened is missing, as for a digest made from the disk.
        const bool opened = file->open(QIODevice::ReadOnly);
        QByteArray bytes(opened ? int(stamp.size) : 0, Qt::Uninitialized);
        char past = 0;
        const bool whole = opened && file->read(bytes.data(), stamp.size) == stamp.size && file->read(&past, 1) == 0;
        // Still the file the stamp describes, and read whole: these bytes are what is sent.
        TransferFileResult result = stamp.checkAgainst(path);
        if (result == FileSuccess && !whole)
            result = FileMissing;
        const QString md5 = result == FileSuccess ? Md5Digest::hexOf(bytes) : QString();
        if (result != FileSuccess)
            bytes.clear();
        answerOnMainThread(carrier, owner, [fileId, file, bytes, md5, result, done](FileTransferController &self) {
            self.onWholeFileRead(fileId, file, bytes, md5, result, done);
        });
    });
    return true;
}

void FileTransferController::onWholeFileRead(const QString &fileId, const std::shared_ptr<QFile> &file,
                                             const QByteArray &bytes, const QString &md5, TransferFileResult result,
                                             const WholeFileRead &done)
{
    if (result == FileSuccess) {
        registering.fileId = fileId;
        registering.file = file;
        // The handle always; the bytes while the files waiting to send theirs hold few.
        registering.bytes = readAheadHeld() + bytes.size() <= maxReadAheadBytes ? bytes : QByteArray();
    }
    if (done)
        done(md5, bytes.size(), result);
    // Not registered from within the answer: its task has ended or failed.
    registering = WholeFile();
}

bool FileTransferController::readAhead(const NearFileInfo &record, const SourceStamp &stamp)
{
    if (!thread || thread->isStopped() || !stamp.isValid() || stamp.size <= blockSize
        || indexOfAhead(record.fileId) >= 0 || indexOfFileId(record.fileId) >= 0)
        return false;
    // Only while the reader has nothing else to read: with other files on their way the link is
    // busy anyway, and their reads would wait for these and do without the kept buffers.
    for (const std::shared_ptr<TaskFileInfo> &entry : files) {
        if (entry->pauseFlag == 0 && entry->fileOffset < entry->fileLength)
            return false;
    }
    const qint64 room = maxReadAheadBytes - readAheadHeld();
    QList<qint64> lengths;
    qint64 bytes = 0;
    for (qint64 offset = 0; offset < stamp.size && lengths.size() < Counts::SenderFileWindow;
         offset += blockSize) {
        const qint64 length = qMin(blockSize, stamp.size - offset);
        if (bytes + length > room)
            break;
        lengths.append(length);
        bytes += length;
    }
    if (lengths.isEmpty())
        return false;
    const std::shared_ptr<QFile> file = openFile(record.filePath, QIODevice::ReadOnly, false);
    if (!file)
        return false;
    ahead.append(AheadRead{record.fileId, file, {}, bytes, true});
    const QString fileId = record.fileId;
    const QString path = record.filePath;
    const std::weak_ptr<FileTransferController> owner = weak_from_this();
    const std::weak_ptr<CommonSignalObject> carrier = signalObject;
    const std::shared_ptr<BlockBufferPool> pool = buffers;
    thread->postTask([file, stamp, lengths, fileId, path, owner, carrier, pool] {
        if (owner.expired())
            return;
        QList<QByteArray> blocks;
        bool whole = file->seek(0);
        for (const qint64 length : lengths) {
            // The reader's own buffers: the blocks that follow take them back once these went.
            QByteArray &block = pool->acquire(length);
            whole = whole && file->read(block.data(), length) == length;
            if (!whole)
                break;
            blocks.append(block);
        }
        // Still the file the stamp describes: these bytes are what is sent. Otherwise the
        // blocks are read again when they go, and the last one's check fails the file.
        if (!whole || stamp.checkAgainst(path) != FileSuccess)
            blocks.clear();
        answerOnMainThread(carrier, owner, [fileId, file, blocks](FileTransferController &self) {
            self.onReadAhead(fileId, file, blocks);
        });
    });
    return true;
}

void FileTransferController::onReadAhead(const QString &fileId, const std::shared_ptr<QFile> &file,
                                         const QList<QByteArray> &blocks)
{
    // Not the read asked for (the file ended, or asked again since): its bytes just go.
    const int at = indexOfAhead(fileId);
    if (at < 0 || ahead.at(at).file != file)
        return;
    const int index = indexOfFileId(fileId);
    if (index < 0 && !blocks.isEmpty()) {
        AheadRead &read = ahead[at];
        read.blocks = blocks;
        read.reading = false;
        read.bytes = 0;
        for (const QByteArray &block : blocks)
            read.bytes += block.size();
        return;
    }
    ahead.removeAt(at);
    // Registered meanwhile: the blocks serve only while none of the file was read yet.
    if (index >= 0) {
        const std::shared_ptr<TaskFileInfo> entry = files.at(index);
        if (entry->file == file && entry->fileOffset == 0 && entry->leadingBlocks.isEmpty()) {
            entry->leadingBlocks = blocks;
            entry->leadingOffset = 0;
        }
    }
}

int FileTransferController::indexOfAhead(const QString &fileId) const
{
    for (int i = 0; i < ahead.size(); ++i) {
        if (sameId(ahead.at(i).fileId, fileId))
            return i;
    }
    return -1;
}

void FileTransferController::dropReadAhead(const QString &fileId)
{
    const int at = indexOfAhead(fileId);
    if (at >= 0)
        ahead.removeAt(at);
}

qint64 FileTransferController::readAheadHeld() const
{
    qint64 held = 0;
    for (const std::shared_ptr<TaskFileInfo> &entry : files) {
        for (const QByteArray &block : entry->leadingBlocks)
            held += block.size();
    }
    for (const AheadRead &read : ahead)
        held += read.bytes;
    return held;
}

void FileTransferController::asynWriteConfig(const TaskFileInfo &entry)
{
    NF_LOG(QStringLiteral("taskId = %1").arg(entry.taskId));
    if (entry.configPath.isEmpty()) {
        NF_LOG(QStringLiteral("no resume file path, ownerId = %1 kind = %2").arg(entry.ownerId, Keys::Send));
        return;
    }
    // Without a worker or a key nothing is written; the file is registered either way.
    ContinueConfigFile::postWritePath(thread, entry.configPath, entry);
}

bool FileTransferController::requestNextFileBlock()
{
    if (files.isEmpty()) {
        NF_LOG(QStringLiteral("file list is empty"));
        return false;
    }
    // Held across the call: the strategy may be replaced or dropped from inside it.
    const std::shared_ptr<BlockSendSpeedStrategyBase> current = strategy;
    return current && current->requestNextBlockIfAllowed();
}

bool FileTransferController::innerRequestNextBlock()
{
    if (files.isEmpty()) {
        NF_LOG(QStringLiteral("file list is empty"));
        return false;
    }
    if (!thread)
        return false;
    // Held across the loop: the strategy may be replaced from inside a read.
    const std::shared_ptr<BlockSendSpeedStrategyBase> current = strategy;
    for (int looked = 0; looked < files.size(); ++looked) {
        const std::shared_ptr<TaskFileInfo> entry = files.front();
        if (entry->pauseFlag == 0 && entry->fileOffset < entry->fileLength
            && (!current || current->canReadBlockOf(entry->fileId))) {
            const qint64 length =
                entry->fileOffset + blockSize < entry->fileLength ? blockSize : entry->fileLength - entry->fileOffset;
            readBlock(entry, length);
            entry->fileOffset += length;
            files.move(0, files.size() - 1);
            return true;
        }
        files.move(0, files.size() - 1);
    }
    return false;
}

void FileTransferController::readBlock(const std::shared_ptr<TaskFileInfo> &entry, qint64 length)
{
    ++pendingReads;
    ++pendingReadsOfFile[entry->fileId];
    const std::weak_ptr<FileTransferController> owner = weak_from_this();
    if (!entry->leadingBlocks.isEmpty() && entry->fileOffset == entry->leadingOffset
        && length == entry->leadingBlocks.constFirst().size()) {
        // Read before the peer took the file: no second read, and through the event loop as a
        // read would be.
        const QByteArray bytes = entry->leadingBlocks.takeFirst();
        entry->leadingOffset += length;
        const NearFileInfo record = *entry;
        QMetaObject::invokeMethod(
            this,
            [owner, record, bytes] {
                if (const std::shared_ptr<FileTransferController> self = owner.lock())
                    self->onStreamBlockReady(record, bytes, bytes.size(), FileSuccess);
            },
            Qt::QueuedConnection);
        return;
    }
    // Another offset: the file is read from its handle like any other.
    entry->leadingBlocks.clear();
    const bool last = entry->fileOffset + length >= entry->fileLength;
    auto job = std::make_shared<AsynBlockGetter>(signalObject, entry->file, static_cast<const NearFileInfo &>(*entry),
                                                 length, buffers, last ? entry->stamp : SourceStamp());
    thread->postTask([job, owner]() {
        if (!owner.expired())
            job->run();
    });
}

void FileTransferController::onStreamBlockReady(NearFileInfo record, QByteArray bytes, qlonglong size,
                                                TransferFileResult result)
{
    if (pendingReads > 0)
        --pendingReads;
    const auto reading = pendingReadsOfFile.find(record.fileId);
    if (reading != pendingReadsOfFile.end() && --reading.value() <= 0)
        pendingReadsOfFile.erase(reading);
    const std::shared_ptr<ConnectChannel> connection = channel.lock();
    if (!connection)
        return;
    if (result != FileSuccess) {
        NF_LOG(QStringLiteral("read block failed result=%1").arg(int(result)));
        // Removing the file lets the strategy ask for the next block itself.
        if (failFile(record.fileId, result))
            return;
    } else {
        const int index = indexOfFileId(record.fileId);
        if (index >= 0 && files.at(index)->pauseFlag == 0) {
            const std::shared_ptr<TaskFileInfo> entry = files.at(index);
            const auto fileTask = std::dynamic_pointer_cast<FileTask>(connection->findTaskByFildId(record.fileId));
            if (fileTask && strategy) {
                if (record.fileOffset + size >= entry->fileLength)
                    NF_LOG(QStringLiteral("filepath = %1 read finish").arg(entry->filePath));
                auto blockTask =
                    std::make_shared<SenderBlockTask>(connection, connection->newTaskId(), fileTask, bytes, record);
                const std::shared_ptr<BlockSendSpeedStrategyBase> current = strategy;
                current->addBlockTask(blockTask);
                return;
            }
            NF_LOG(QStringLiteral("read block didn't find task"));
        }
    }
    if (!innerRequestNextBlock())
        NF_LOG(QStringLiteral("request next block"));
}

bool FileTransferController::failFile(const QString &fileId, TransferFileResult result)
{
    if (indexOfFileId(fileId) < 0)
        return false;
    const std::shared_ptr<ConnectChannel> connection = channel.lock();
    const std::shared_ptr<Task> task = connection ? connection->findTaskByFildId(fileId) : nullptr;
    if (const auto sender = std::dynamic_pointer_cast<SenderFileTask>(task))
        sender->failAndTellPeer(result);
    else if (const auto fileTask = std::dynamic_pointer_cast<FileTask>(task))
        fileTask->finishWithResult(result);
    // The task's own clean-up removes the file; without one (or with a task that keeps it)
    // no later block may complete it. A read failure is no cancel: the record stays.
    if (indexOfFileId(fileId) >= 0)
        removeFile(fileId, true);
    return true;
}

void FileTransferController::pauseTask(const QString &fileId)
{
    const int waitingIndex = indexOfWaiting(fileId);
    if (waitingIndex >= 0)
        waiting[waitingIndex].paused = true;
    const int index = indexOfFileId(fileId);
    if (index < 0)
        return;
    const std::shared_ptr<TaskFileInfo> entry = files.at(index);
    // Paused first, so a read the strategy starts while dropping does not pick this file.
    entry->pauseFlag = 1;
    if (const std::shared_ptr<BlockSendSpeedStrategyBase> current = strategy)
        current->dropQueuedBlocks(fileId);
    NF_LOG(QStringLiteral("path = %1").arg(entry->filePath));
}

bool FileTransferController::resumeTask(const QString &fileId, qint64 offset)
{
    const int waitingIndex = indexOfWaiting(fileId);
    if (waitingIndex >= 0) {
        waiting[waitingIndex].paused = false;
        grantPlaces();
        return true;
    }
    const int index = indexOfFileId(fileId);
    if (index < 0)
        return false;
    const std::shared_ptr<TaskFileInfo> entry = files.at(index);
    if (offset >= 0)
        entry->fileOffset = offset;
    entry->pauseFlag = 0;
    NF_LOG(QStringLiteral("path = %1").arg(entry->filePath));
    if (thread) {
        NF_LOG(QStringLiteral("request next file block"));
        requestNextFileBlock();
    }
    return true;
}

void FileTransferController::cancelTask(const QString &fileId)
{
    removeFile(fileId);
    NF_LOG(QStringLiteral("fileId = %1").arg(fileId));
}

void FileTransferController::removeFile(const QString &fileId, bool keepConfig)
{
    // Forgotten first, so a read the strategy starts while dropping does not pick this file.
    const int index = indexOfFileId(fileId);
    if (index >= 0) {
        const std::shared_ptr<TaskFileInfo> entry = files.takeAt(index);
        releaseConfig(*entry, !keepConfig);
    }
    dropReadAhead(fileId);
    if (const std::shared_ptr<BlockSendSpeedStrategyBase> current = strategy)
        current->dropQueuedBlocks(fileId);
    releasePlace(fileId);
}

void FileTransferController::releaseConfig(const TaskFileInfo &entry, bool remove)
{
    const QString &path = entry.configPath;
    if (path.isEmpty())
        return;
    SendConfigClaims *claims = SendConfigClaims::instance();
    if (!remove) {
        claims->abandon(path);
        return;
    }
    if (claims->release(path))
        ContinueConfigFile::postRemovePath(thread, path);
}

bool FileTransferController::findFileInfoByFileId(const QString &fileId, NearFileInfo *out) const
{
    const int index = indexOfFileId(fileId);
    const int waitingIndex = index < 0 ? indexOfWaiting(fileId) : -1;
    if (index < 0 && waitingIndex < 0)
        return false;
    if (out)
        *out = index >= 0 ? static_cast<const NearFileInfo &>(*files.at(index)) : waiting.at(waitingIndex).record;
    return true;
}

bool FileTransferController::findFileInfoByOwnerId(const QString &ownerId, NearFileInfo *out) const
{
    for (const std::shared_ptr<TaskFileInfo> &entry : files) {
        if (sameId(entry->ownerId, ownerId)) {
            if (out)
                *out = *entry;
            return true;
        }
    }
    for (const WaitingFile &entry : waiting) {
        if (sameId(entry.record.ownerId, ownerId)) {
            if (out)
                *out = entry.record;
            return true;
        }
    }
    return false;
}

int FileTransferController::indexOfFileId(const QString &fileId) const
{
    for (int i = 0; i < files.size(); ++i) {
        if (sameId(files.at(i)->fileId, fileId))
            return i;
    }
    return -1;
}

void FileTransferController::noteWaiting(const QString &fileId, int change)
{
    const QString key = fileId.toLower();
    const int count = waitingIds.value(key) + change;
    if (count > 0)
        waitingIds.insert(key, count);
    else
        waitingIds.remove(key);
}

int FileTransferController::indexOfWaiting(const QString &fileId) const
{
    if (!waitingIds.contains(fileId.toLower()))
        return -1;
    for (int i = 0; i < waiting.size(); ++i) {
        if (sameId(waiting.at(i).record.fileId, fileId))
            return i;
    }
    return -1;
}

namespace testing {
std::shared_ptr<NearfieldThread> readerThread(const FileTransferController &reader)
{
    return reader.thread;
}
} // namespace testing

} // namespace Nearfield
