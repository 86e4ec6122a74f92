#include "nearfield/transfer/FileWriteController.h"

#include "nearfield/core/DeleteLater_p.h"
#include "nearfield/core/KTimerHandler_p.h"
#include "nearfield/core/NearFileInfo_p.h"
#include "nearfield/core/NearfieldKeys_p.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/core/NearfieldThread_p.h"
#include "nearfield/core/ThreadPoolManager_p.h"
#include "nearfield/transfer/AsynWriteBlock.h"
#include "nearfield/transfer/DownloadBudget.h"
#include "nearfield/transfer/ContinueConfigFile.h"
#include "nearfield/transfer/DownloadNames.h"
#include "nearfield/transfer/PendingRemovals.h"
#include "nearfield/transfer/VersionMd5Caler.h"
#include "nearfield/transfer/WrittenRanges.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStorageInfo>

#include <cstdio>

namespace Nearfield {

namespace {

const QString receiveKind = QStringLiteral("receive");
// Cancelled downloads remembered so that their late blocks are dropped; older ones are answered
// as unknown, which is no worse.
constexpr int maxRememberedCancels = 64;

bool isDirectoryPath(const QString &path)
{
    return path.endsWith(QLatin1Char('/')) || path.endsWith(QLatin1Char('\\')) || QFileInfo(path).isDir();
}

// A new name beside target, made by the caller with NewOnly: hidden, short enough for any
// file system, and never a name the host chose.
QString temporaryPathBeside(const QString &target)
{
    const QString dir = QFileInfo(target).absolutePath();
    const quint64 random = QRandomGenerator::global()->generate64();
    return QDir::toNativeSeparators(
        QStringLiteral("%1/.nearfield-%2.part").arg(dir).arg(random, 16, 16, QLatin1Char('0')));
}

bool enoughSpace(const QString &dir, qint64 needed)
{
    if (needed <= 0)
        return true;
    const QStorageInfo storage(dir);
    if (!storage.isValid())
        return true;
    const qint64 available = storage.bytesAvailable();
    return available < 0 || needed <= available;
}

QString emptyDigest()
{
    return QString::fromLatin1(QCryptographicHash::hash(QByteArray(), QCryptographicHash::Md5).toHex());
}

} // namespace

FileWriteController::FileWriteController()
    : signaler(makeDeleteLaterShared(new FileWriteSignaler()))
{
    registerNearFileInfoMetaType();
    qRegisterMetaType<TransferFileResult>("TransferFileResult");
    qRegisterMetaType<TransferFileResult>("Nearfield::TransferFileResult");
    qRegisterMetaType<FileCallback>("FileCallback");
    qRegisterMetaType<FileCallback>("Nearfield::FileCallback");
}

FileWriteController::~FileWriteController()
{
    unInit();
    if (budget)
        budget->give(downloads.size());
}

void FileWriteController::registerDownload(const std::shared_ptr<NearFileInfo> &record)
{
    downloads.insert(record->fileId, record);
    if (budget)
        budget->take();
}

void FileWriteController::init(const std::shared_ptr<ThreadPoolManager> &threadPool, const QString &path)
{
    NF_LOG(QStringLiteral("path=%1").arg(path));
    pool = threadPool;
    if (threadPool)
        thread = threadPool->getThread();
    connect(signaler.get(), &FileWriteSignaler::writeFileBlockFinish, this, &FileWriteController::onWriteFileBlockFinish,
            Qt::UniqueConnection);
    if (path.isEmpty())
        return;
    writeDir = QDir::cleanPath(path);
    configDir = QDir::toNativeSeparators(QStringLiteral("%1/config/").arg(writeDir));
    QDir().mkpath(writeDir);
    ContinueConfigFile::makeConfigDir(configDir);
    // A new connection is the next chance for what ended transfers could not remove.
    if (thread && !thread->isStopped())
        thread->postTask([] { PendingRemovals::instance()->retry(); });
}

void FileWriteController::unInit()
{
    timeoutHandler.reset();
    if (!thread)
        return;
    if (const std::shared_ptr<ThreadPoolManager> owner = pool.lock())
        owner->dropThread(thread);
    else
        thread->stop();
    thread.reset();
    // Removals still queued on the worker are dropped with it: done here instead.
    PendingRemovals::instance()->retry();
}

QString FileWriteController::getFreeFilePath(const QString &directory, const QString &name)
{
    return freeFilePath(directory, name);
}

QString FileWriteController::addDownloadFile(const NearFileInfo &fileInfo, const QString &savePath, bool isContinue)
{
    NF_LOG(QStringLiteral("path = %1, continue = %2").arg(fileInfo.filePath).arg(isContinue ? 1 : 0));
    if (fileInfo.fileLength < 0 || fileInfo.fileLength > maxFileLength || fileInfo.fileOffset < 0) {
        NF_LOG(QStringLiteral("file length refused, length = %1").arg(fileInfo.fileLength));
        return QString();
    }
    if (const std::shared_ptr<NearFileInfo> registered = downloads.value(fileInfo.fileId))
        return registered->filePath;
    if (downloads.size() >= maxDownloads) {
        NF_LOG(QStringLiteral("too many downloads, count = %1").arg(downloads.size()));
        return QString();
    }
    if (budget && budget->isExhausted()) {
        NF_LOG(QStringLiteral("too many downloads on all connections, count = %1").arg(budget->inUse()));
        return QString();
    }

    NearFileInfo record = fileInfo;
    record.associateDatas.remove(Keys::SavePath);
    record.associateDatas.remove(Keys::FinalPath);
    QString path;
    if (isContinue) {
        // Our own partial file, named by our own resume file.
        path = fileInfo.filePath;
        record.associateDatas = fileInfo.associateDatas;
    } else {
        const QString name = sanitizeReceivedFileName(fileInfo.filePath);
        if (QDir::isAbsolutePath(savePath) && !isDirectoryPath(savePath)) {
            record.associateDatas.insert(Keys::SavePath, QDir::toNativeSeparators(QDir::cleanPath(savePath)));
            path = temporaryPathBeside(QDir::cleanPath(savePath));
        } else {
            QString target;
            if (QDir::isAbsolutePath(savePath)) {
                QDir().mkpath(savePath);
                target = getFreeFilePath(savePath, name);
            } else if (!writeDir.isEmpty()) {
                target = getFreeFilePath(writeDir, name);
            }
            // Never under its name before it is complete: a failed or killed download must not
            // pass for the file.
            if (!target.isEmpty()) {
                record.associateDatas.insert(Keys::FinalPath, target);
                path = partialPathOf(target);
            }
        }
    }
    if (path.isEmpty()) {
        NF_LOG(QStringLiteral("create path failed"));
        return QString();
    }
    const QString dir = QFileInfo(path).absolutePath();
    QDir().mkpath(dir);
    const qint64 present = isContinue ? QFileInfo(path).size() : 0;
    if (!enoughSpace(dir, record.fileLength - present)) {
        NF_LOG(QStringLiteral("not enough free space, length = %1 path = %2").arg(record.fileLength).arg(path));
        return QString();
    }
    record.filePath = path;
    if (!innerOpenFile(record, isContinue))
        return QString();
    // A peer that opens downloads and sends no block holds a file each: the watchdog bounds
    // the wait for the first block as for every later one.
    if (!isContinue && record.fileLength > 0)
        restartTimeoutHandler();
    return downloads.value(record.fileId)->filePath;
}

bool FileWriteController::innerOpenFile(const NearFileInfo &fileInfo, bool isContinue)
{
    auto file = std::make_shared<QFile>(fileInfo.filePath);
    const QFileInfo present(fileInfo.filePath);
    // A new download never opens, truncates or later deletes a file that was there before; a
    // continued one whose partial file is gone starts it afresh the same way.
    const bool reopens = isContinue && present.exists();
    if (reopens && !present.isFile()) {
        NF_LOG(QStringLiteral("create file failed, no partial file %1").arg(fileInfo.filePath));
        return false;
    }
    if (!reopens)
        NF_LOG(QStringLiteral("create new file"));
    // Only the owner may read a download until it is complete.
    if (!(reopens ? file->open(QIODevice::ReadWrite) : createPrivateFile(*file))) {
        NF_LOG(QStringLiteral("create file failed %1").arg(file->errorString()));
        return false;
    }
    auto record = std::make_shared<NearFileInfo>(fileInfo);
    if (record->fileLength == 0) {
        // Nothing will follow: complete it now.
        const bool digestOk = record->fileMD5.isEmpty() || record->fileMD5.compare(emptyDigest(), Qt::CaseInsensitive) == 0;
        file->close();
        const QString placed = digestOk ? placeCompleteDownload(*record) : QString();
        if (placed.isEmpty()) {
            NF_LOG(QStringLiteral("empty file failed, digest ok = %1").arg(digestOk ? 1 : 0));
            QFile::remove(record->filePath);
            return false;
        }
        record->filePath = placed;
        registerDownload(record);
        return true;
    }
    auto state = std::make_shared<ThreadWriteInfo>();
    state->abort = std::make_shared<std::atomic_int>(0);
    state->md5Caler = createMd5Caler(record->checkType, record->fileLength);
    state->file = file;
    // A file made by descriptor has no name of its own.
    state->path = record->filePath;
    if (reopens && record->fileOffset > 0 && thread && !thread->isStopped()) {
        // Ahead of the download's first block on the same worker.
        const std::shared_ptr<VersionMd5Caler> caler = state->md5Caler;
        const qint64 onDisk = record->fileOffset;
        thread->postTask([caler, file, onDisk] { caler->primeFromDisk(file, onDisk); });
    }
    state->written = std::make_shared<WrittenRanges>(isContinue ? record->fileOffset : 0);
    state->placedPath = std::make_shared<QString>();
    registerDownload(record);
    writeInfos.insert(record->fileId, state);
    state->configPath = asynWriteConfig(*record);
    return true;
}

QString FileWriteController::asynWriteConfig(const NearFileInfo &fileInfo)
{
    NF_LOG(QStringLiteral("path=%1").arg(fileInfo.filePath));
    if (!ContinueConfigFile::postWrite(thread, configDir, receiveKind, fileInfo))
        return QString();
    return ContinueConfigFile::configPath(configDir, fileInfo.ownerId, receiveKind);
}

void FileWriteController::writeFileBlock(const QString &fileId, qint64 offset, const QByteArray &bytes,
                                         const FileCallback &callback)
{
    if (dropsBlocksOf(fileId)) {
        // Dropped, not answered: it must not overtake the request that tells the sender. Nor
        // does it count as a sign of life: blocks still in flight after a pause would restart
        // the watchdog that then fails the paused download.
        answerLater(callback, FileCancelled, fileId);
        return;
    }
    restartTimeoutHandler();
    const std::shared_ptr<NearFileInfo> record = downloads.value(fileId);
    const std::shared_ptr<ThreadWriteInfo> state = writeInfos.value(fileId);
    if (!record || !state) {
        NF_LOG(QStringLiteral("file info is null, fileId = %1").arg(fileId));
        answerLater(callback, FileWriteFailed, fileId);
        return;
    }
    if (pendingTotal >= maxPendingBlocks || !thread || thread->isStopped()) {
        NF_LOG(QStringLiteral("too many blocks wait for the disk, fileId = %1").arg(fileId));
        failWriteInfo(fileId, FileWriteFailed);
        answerLater(callback, FileWriteFailed, fileId);
        return;
    }
    NearFileInfo blockInfo = *record;
    blockInfo.fileOffset = offset;
    auto job = std::make_shared<AsynWriteBlock>(signaler, state->file, state->md5Caler, state->abort, blockInfo, bytes,
                                                callback, state->written, state->placedPath);
    ++pendingWrites[fileId];
    ++pendingTotal;
    thread->postTask([job] { job->run(); });
}

void FileWriteController::onWriteFileBlockFinish(TransferFileResult result, QString fileId, qlonglong offset, bool last,
                                                 FileCallback callback)
{
    auto pending = pendingWrites.find(fileId);
    if (pending != pendingWrites.end() && --pending.value() <= 0)
        pendingWrites.erase(pending);
    pendingTotal = qMax(0, pendingTotal - 1);

    const std::shared_ptr<NearFileInfo> record = downloads.value(fileId);
    // A job that did not run (offset -1) belongs to a download that has ended already.
    if (offset >= 0 && writeInfos.contains(fileId)) {
        if (record)
            record->fileOffset = offset;
        if (result != FileSuccess) {
            failWriteInfo(fileId, result);
        } else if (last) {
            const QString placed = *writeInfos.value(fileId)->placedPath;
            if (record && !placed.isEmpty())
                record->filePath = placed;
            releaseWriteInfo(fileId, false, true, FileWriteFailed, ThreadWriteInfo::CutBack::None);
        }
    }
    if (!callback)
        return;
    NearFileInfo answer;
    if (record)
        answer = *record;
    else
        answer.fileId = fileId;
    callback(result, answer);
}

void FileWriteController::releaseWriteInfo(const QString &fileId, bool deleteFile, bool deleteConfig, int abortResult,
                                           ThreadWriteInfo::CutBack cutBack)
{
    const std::shared_ptr<ThreadWriteInfo> state = writeInfos.take(fileId);
    if (!state)
        return;
    state->abort->store(abortResult);
    state->deleteFileOnRelease = deleteFile;
    state->deleteConfigOnRelease = deleteConfig;
    state->cutBack = deleteFile ? ThreadWriteInfo::CutBack::None : cutBack;
    release(state);
}

void FileWriteController::failWriteInfo(const QString &fileId, TransferFileResult result)
{
    // A copy whose digest does not match holds bytes that cannot be told apart from good ones.
    releaseWriteInfo(fileId, false, false, FileWriteFailed,
                     result == FileMismatch ? ThreadWriteInfo::CutBack::ToNothing
                                            : ThreadWriteInfo::CutBack::ToWritten);
}

void FileWriteController::release(const std::shared_ptr<ThreadWriteInfo> &state)
{
    state->md5Caler.reset();
    // Both deletions run on the worker behind the jobs and the resume-file write still queued.
    if (state->deleteConfigOnRelease && !state->configPath.isEmpty())
        ContinueConfigFile::postRemovePath(thread, state->configPath);
    if (!state->file)
        return;
    const QString name = state->path;
    if (state->cutBack != ThreadWriteInfo::CutBack::None && state->written) {
        // Behind the jobs still queued, which the abort flag turns into no-ops: a block that
        // did not land whole (a full disk) or one past a gap must not count as received.
        const std::shared_ptr<QFile> file = state->file;
        const std::shared_ptr<WrittenRanges> written = state->written;
        const bool toNothing = state->cutBack == ThreadWriteInfo::CutBack::ToNothing;
        postOrRun([file, written, toNothing, name] {
            const qint64 keep = toNothing ? 0 : written->contiguousEnd();
            if (file->size() > keep && !file->resize(keep))
                NF_LOG(QStringLiteral("cut back failed, path = %1 error = %2").arg(name, file->errorString()));
        });
    }
    state->file.reset();
    if (state->deleteFileOnRelease) {
        PendingRemovals::instance()->remember(name, thread);
        postOrRun([name] { PendingRemovals::instance()->removeIfPending(name); });
    }
}

void FileWriteController::postOrRun(const std::function<void()> &work)
{
    if (thread && !thread->isStopped())
        thread->postTask(work);
    else
        work();
}

bool FileWriteController::endDownload(const QString &fileId, bool deleteFile, bool deleteConfig)
{
    for (auto it = downloads.begin(); it != downloads.end(); ++it) {
        if (it.key().compare(fileId, Qt::CaseInsensitive) != 0) {
            NF_LOG(QStringLiteral("path = %1").arg(it.value()->filePath));
            continue;
        }
        const QString key = it.key();
        releaseWriteInfo(key, deleteFile, deleteConfig, FileCancelled);
        downloads.erase(it);
        if (budget)
            budget->give();
        if (deleteFile)
            rememberCancelled(key);
        stopTimeoutIfIdle();
        return true;
    }
    return false;
}

bool FileWriteController::cancelTask(const QString &fileId)
{
    return endDownload(fileId, true, true);
}

bool FileWriteController::removeTask(const QString &fileId)
{
    return endDownload(fileId, false, true);
}

bool FileWriteController::releaseTask(const QString &fileId)
{
    return endDownload(fileId, false, false);
}

void FileWriteController::rememberCancelled(const QString &fileId)
{
    cancelledIds.removeAll(fileId);
    cancelledIds.append(fileId);
    while (cancelledIds.size() > maxRememberedCancels)
        cancelledIds.removeFirst();
}

void FileWriteController::pauseTask(const QString &fileId)
{
    const std::shared_ptr<NearFileInfo> record = downloads.value(fileId);
    if (!record)
        return;
    record->pauseFlag = 1;
    stopTimeoutIfIdle();
    NF_LOG(QStringLiteral("path = %1").arg(record->filePath));
}

void FileWriteController::resumeTask(const QString &fileId)
{
    const std::shared_ptr<NearFileInfo> record = downloads.value(fileId);
    if (!record)
        return;
    record->pauseFlag = 0;
    // Running again, it waits for blocks: a sender that never resumes must not hold it for ever.
    restartTimeoutHandler();
    NF_LOG(QStringLiteral("path = %1").arg(record->filePath));
}

bool FileWriteController::findFileInfoByFileId(const QString &fileId, NearFileInfo *fileInfo) const
{
    const std::shared_ptr<NearFileInfo> record = downloads.value(fileId);
    if (!record)
        return false;
    if (fileInfo)
        *fileInfo = *record;
    return true;
}

bool FileWriteController::dropsBlocksOf(const QString &fileId) const
{
    const std::shared_ptr<NearFileInfo> record = downloads.value(fileId);
    return record ? record->pauseFlag != 0 : cancelledIds.contains(fileId);
}

bool FileWriteController::findFileInfoByOwnerId(const QString &ownerId, NearFileInfo *fileInfo) const
{
    for (const std::shared_ptr<NearFileInfo> &record : downloads) {
        if (record->ownerId.compare(ownerId, Qt::CaseInsensitive) != 0)
            continue;
        if (fileInfo)
            *fileInfo = *record;
        return true;
    }
    return false;
}

void FileWriteController::restartTimeoutHandler()
{
    if (!timeoutHandler) {
        timeoutHandler = makeDeleteLaterShared(new KTimerHandler());
        const std::weak_ptr<FileWriteController> weakSelf = weak_from_this();
        timeoutHandler->setup(
            this,
            [weakSelf](QObject *, KTimerHandler *timer) {
                timer->stop();
                const std::shared_ptr<FileWriteController> self = weakSelf.lock();
                if (!self)
                    return;
                NF_LOG(QStringLiteral("file controller receive block is time out"));
                Q_EMIT self->writeBlockTimeout();
            },
            nullptr, blockTimeoutMs, -1);
    }
    timeoutHandler->start(blockTimeoutMs);
}

void FileWriteController::stopTimeoutIfIdle()
{
    for (const std::shared_ptr<NearFileInfo> &record : downloads) {
        if (record->pauseFlag == 0)
            return;
    }
    if (!timeoutHandler)
        return;
    timeoutHandler->stop();
    // Deferred: this may run inside the watchdog's own time-out.
    timeoutHandler.reset();
}

void FileWriteController::answerLater(const FileCallback &callback, TransferFileResult result, const QString &fileId)
{
    if (!callback)
        return;
    const std::weak_ptr<FileWriteController> weakSelf = weak_from_this();
    QMetaObject::invokeMethod(
        this,
        [weakSelf, callback, result, fileId] {
            NearFileInfo answer;
            answer.fileId = fileId;
            if (const std::shared_ptr<FileWriteController> self = weakSelf.lock())
                self->findFileInfoByFileId(fileId, &answer);
            callback(result, answer);
        },
        Qt::QueuedConnection);
}

namespace testing {
std::shared_ptr<NearfieldThread> writerThread(const FileWriteController &writer)
{
    return writer.thread;
}
} // namespace testing

} // namespace Nearfield
