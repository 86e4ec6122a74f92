#include "nearfield/transfer/FileWriteController.h"

#include "nearfield/core/DeleteLater_p.h"
#include "nearfield/core/NearFileInfo_p.h"
#include "nearfield/core/NearfieldKeys_p.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/core/NearfieldThread_p.h"
#include "nearfield/core/ThreadPoolManager_p.h"
#include "nearfield/transfer/AsynWriteBlock.h"
#include "nearfield/transfer/DigestPipeline.h"
#include "nearfield/transfer/DownloadBudget.h"
#include "nearfield/transfer/ContinueConfigFile.h"
#include "nearfield/transfer/DownloadNames.h"
#include "nearfield/transfer/FileInfoProcess.h"
#include "nearfield/transfer/Md5Digest.h"
#include "nearfield/transfer/PendingRemovals.h"
#include "nearfield/transfer/RecordJobs.h"
#include "nearfield/transfer/VersionMd5Caler.h"
#include "nearfield/transfer/WrittenRanges.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStorageInfo>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <thread>

#ifdef Q_OS_UNIX
#include <sys/statvfs.h>
#endif

namespace Nearfield {

namespace {

const QString receiveKind = QStringLiteral("receive");
constexpr int maxRememberedCancels = Counts::RememberedCancels;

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

QString emptyDigest()
{
    return Md5Digest::hexOf(QByteArray());
}

} // namespace

FileWriteController::FileWriteController()
    : signaler(makeDeleteLaterShared(new FileWriteSignaler()))
    , budget(std::make_shared<DownloadBudget>())
{
    connect(&watchTimer, &QTimer::timeout, this, &FileWriteController::onWatchTick);
    wallClock.start();
    registerNearFileInfoMetaType();
    qRegisterMetaType<TransferFileResult>("TransferFileResult");
    qRegisterMetaType<TransferFileResult>("Nearfield::TransferFileResult");
    qRegisterMetaType<FileCallback>("FileCallback");
    qRegisterMetaType<FileCallback>("Nearfield::FileCallback");
}

FileWriteController::~FileWriteController()
{
    unInit();
    for (Place &place : places)
        givePlace(place);
}

void FileWriteController::registerDownload(const std::shared_ptr<NearFileInfo> &record, const QString &configPath,
                                           const QString &dir)
{
    downloads.insert(record->fileId, record);
    Place &place = places[record->fileId];
    place.parked = false;
    place.volume = volumeOf(dir);
    place.reserved = qMax<qint64>(0, record->fileLength - record->fileOffset);
    place.configPath = configPath;
    budget->take(peerAddress);
    budget->reserve(place.volume, place.reserved);
}

void FileWriteController::givePlace(Place &place)
{
    if (place.parked)
        return;
    budget->give(peerAddress);
    budget->reserve(place.volume, -place.reserved);
    place.reserved = 0;
}

void FileWriteController::setDownloadBudget(const std::shared_ptr<DownloadBudget> &shared, const QString &address)
{
    if (shared)
        budget = shared;
    peerAddress = address;
}

qint64 FileWriteController::freeBytesIn(const QString &dir) const
{
    if (freeSpace)
        return freeSpace(dir);
#ifdef Q_OS_UNIX
    // Asked for every download: the file system alone, without the mount table.
    struct statvfs volume;
    if (::statvfs(QFile::encodeName(dir).constData(), &volume) == 0)
        return qint64(volume.f_bavail) * qint64(volume.f_frsize);
    return -1;
#else
    const QStorageInfo storage(dir);
    return storage.isValid() ? storage.bytesAvailable() : -1;
#endif
}

QString FileWriteController::volumeOf(const QString &dir) const
{
    const auto known = volumeRoots.constFind(dir);
    if (known != volumeRoots.constEnd())
        return *known;
    const QStorageInfo storage(dir);
    const QString root = storage.isValid() ? storage.rootPath() : dir;
    if (volumeRoots.size() >= maxVolumeRoots)
        volumeRoots.clear();
    volumeRoots.insert(dir, root);
    return root;
}

QString FileWriteController::placeRefusal(const QString &dir, qint64 needed) const
{
    if (budget->isExhausted())
        return QStringLiteral("too many downloads on all connections, count = %1").arg(budget->inUse());
    if (budget->isExhaustedFor(peerAddress))
        return QStringLiteral("too many downloads from one address, count = %1").arg(budget->inUseBy(peerAddress));
    if (needed <= 0)
        return QString();
    qint64 available = freeBytesIn(dir);
    // The directory is made only when the question shows it missing (removed since the last
    // download, or never made), not looked at for every download.
    if (available < 0 && QDir().mkpath(dir))
        available = freeBytesIn(dir);
    const qint64 reserved = budget->reservedOn(volumeOf(dir));
    // What the open downloads still need is not free for this one.
    if (available >= 0 && needed > available - reserved)
        return QStringLiteral("not enough free space, length = %1 reserved = %2 path = %3").arg(needed).arg(reserved).arg(dir);
    return QString();
}

void FileWriteController::init(const std::shared_ptr<ThreadPoolManager> &threadPool, const QString &path)
{
    NF_LOG(QStringLiteral("path=%1").arg(path));
    pool = threadPool;
    if (threadPool) {
        thread = threadPool->getThread(WorkerRole::BlockWrite);
        const int count = FileInfoProcess::digestWorkersFor(std::thread::hardware_concurrency());
        for (int i = int(digestWorkers.size()); i < count; ++i) {
            if (std::shared_ptr<NearfieldThread> worker = threadPool->getThread(WorkerRole::Digest))
                digestWorkers.append(worker);
        }
        if (!digestWorkers.isEmpty() && !digests)
            digests = std::make_shared<DigestPipeline>(digestWorkers);
    }
    connect(signaler.get(), &FileWriteSignaler::writeFileBlockFinish, this, &FileWriteController::onWriteFileBlockFinish,
            Qt::UniqueConnection);
    if (path.isEmpty())
        return;
    writeDir = QDir::cleanPath(path);
    // Without a trailing separator, as the reader keeps it: each record's path is made from it as it stands.
    configDir = QDir::toNativeSeparators(writeDir + QLatin1String("/config"));
    QDir().mkpath(writeDir);
    ContinueConfigFile::makeConfigDir(configDir);
    // A new connection is the next chance for what ended transfers could not remove.
    if (thread && !thread->isStopped())
        thread->postTask([] { PendingRemovals::instance()->retry(); });
}

void FileWriteController::setDiskBacklogHandler(const std::function<void(bool behind)> &handler)
{
    if (handler)
        connect(this, &FileWriteController::diskBacklog, this, handler);
}

void FileWriteController::unInit()
{
    watchTimer.stop();
    if (!thread)
        return;
    // A record still waiting for the worker is what a continue of its download needs.
    RecordJobs::instance()->flush(thread);
    ThreadPoolManager::giveBack(pool, thread);
    thread.reset();
    digests.reset();
    for (const std::shared_ptr<NearfieldThread> &worker : qAsConst(digestWorkers))
        ThreadPoolManager::giveBack(pool, worker);
    digestWorkers.clear();
    // The connection ending is a chance for removals that failed or whose worker stopped.
    PendingRemovals::instance()->retry();
}

QString FileWriteController::getFreeFilePath(const QString &directory, const QString &name, QString *partialPath)
{
    return freeFilePath(directory, name, partialPath);
}

QString FileWriteController::addDownloadFile(const NearFileInfo &fileInfo, const QString &savePath, bool isContinue,
                                             Refusal *why)
{
    Refusal ignored = Refusal::None;
    Refusal &refused = why ? *why : ignored;
    refused = Refusal::Refused;
    const QString path = openDownload(fileInfo, savePath, isContinue, &refused);
    if (!path.isEmpty())
        refused = Refusal::None;
    return path;
}

QString FileWriteController::openDownload(const NearFileInfo &fileInfo, const QString &savePath, bool isContinue,
                                          Refusal *why)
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
        *why = Refusal::PlacesFull;
        return QString();
    }
    if (budget->isExhausted() || budget->isExhaustedFor(peerAddress)) {
        NF_LOG(placeRefusal(QString(), 0));
        *why = Refusal::PlacesFull;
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
            QString partial;
            if (QDir::isAbsolutePath(savePath)) {
                target = getFreeFilePath(savePath, name, &partial);
            } else if (!writeDir.isEmpty()) {
                target = getFreeFilePath(writeDir, name, &partial);
            }
            // Never under its name before it is complete: a failed or killed download must not
            // pass for the file.
            if (!target.isEmpty()) {
                record.associateDatas.insert(Keys::FinalPath, target);
                path = partial;
            }
        }
    }
    if (path.isEmpty()) {
        NF_LOG(QStringLiteral("create path failed"));
        return QString();
    }
    // A missing directory is made by the free-space question or the open.
    const QString dir = QFileInfo(path).absolutePath();
    const qint64 present = isContinue ? QFileInfo(path).size() : 0;
    const QString refusal = placeRefusal(dir, record.fileLength - present);
    if (!refusal.isEmpty()) {
        NF_LOG(refusal);
        return QString();
    }
    record.filePath = path;
    if (!innerOpenFile(record, isContinue, dir))
        return QString();
    // A peer that opens downloads and sends no block holds a file each: the watchdog bounds
    // the wait for the first block as for every later one. A continued download waits for the
    // answer to its continue request first, which has a deadline of its own.
    if (!isContinue && record.fileLength > 0)
        markAlive(places[record.fileId]);
    return downloads.value(record.fileId)->filePath;
}

bool FileWriteController::innerOpenFile(const NearFileInfo &fileInfo, bool isContinue, const QString &dir)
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
        registerDownload(record, QString(), QFileInfo(placed).absolutePath());
        return true;
    }
    auto state = std::make_shared<ThreadWriteInfo>();
    state->abort = std::make_shared<std::atomic_int>(0);
    state->md5Caler = createMd5Caler(record->checkType, record->fileLength);
    // The bytes on disk go into a continued whole-file digest on the writer first. A file of one
    // block has nothing queued before it to overlap, and its hand-over stays off the main thread.
    state->digestOnWriter = (reopens && record->fileOffset > 0) || record->fileLength <= Sizes::FileBlockBytes;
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
    writeInfos.insert(record->fileId, state);
    state->configPath = asynWriteConfig(*record);
    state->recordGone = std::make_shared<std::atomic_bool>(false);
    registerDownload(record, state->configPath, dir);
    return true;
}

QString FileWriteController::asynWriteConfig(const NearFileInfo &fileInfo)
{
    NF_LOG(QStringLiteral("path=%1").arg(fileInfo.filePath));
    QString path;
    ContinueConfigFile::postWrite(thread, configDir, receiveKind, fileInfo, &path);
    return path;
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
    const auto place = places.find(fileId);
    if (place != places.end())
        markAlive(*place);
    const std::shared_ptr<NearFileInfo> record = downloads.value(fileId);
    const std::shared_ptr<ThreadWriteInfo> state = writeInfos.value(fileId);
    if (!record || !state) {
        NF_LOG(QStringLiteral("file info is null, fileId = %1").arg(fileId));
        answerLater(callback, FileWriteFailed, fileId);
        return;
    }
    if (!thread || thread->isStopped()) {
        NF_LOG(QStringLiteral("writer stopped, fileId = %1").arg(fileId));
        failWriteInfo(fileId, FileWriteFailed);
        answerLater(callback, FileWriteFailed, fileId);
        return;
    }
    NearFileInfo blockInfo = *record;
    blockInfo.fileOffset = offset;
    auto job = std::make_shared<AsynWriteBlock>(signaler, state->file, state->md5Caler, state->abort, blockInfo, bytes,
                                                callback, state->written, state->placedPath, digests);
    if (!state->configPath.isEmpty())
        job->removeRecordWhenComplete(state->configPath, state->recordGone);
    // Hashed from its arrival rather than from when the writer gets to it: the writer is often a
    // few blocks behind the link, and the last block's hash is on the way to its answer.
    if (digests && !state->digestOnWriter && state->md5Caler && !record->fileMD5.isEmpty() && !bytes.isEmpty()
        && offset >= 0 && offset <= record->fileLength - bytes.size() && state->md5Caler->takesBytes(offset, bytes.size())) {
        if (digests->tryAddBlock(state->md5Caler, offset, bytes))
            job->digestTakenOnArrival();
        else
            state->digestOnWriter = true;
    }
    ++pendingWrites[fileId];
    ++pendingTotal;
    // The worker may be shared: a block still queued when we are gone is not written.
    const std::weak_ptr<FileWriteController> owner = weak_from_this();
    const int delayMs = blockDelayMs;
    thread->postTask([job, owner, delayMs] {
        if (owner.expired())
            return;
        if (delayMs > 0)
            QThread::msleep(ulong(delayMs));
        job->run();
    });
    // A disk slower than the link: the connection is not read until the writer catches up,
    // rather than the block failing its download.
    if (!backlogged && pendingTotal > pendingBound) {
        backlogged = true;
        NF_LOG(QStringLiteral("%1 blocks wait for the disk, reading paused").arg(pendingTotal));
        Q_EMIT diskBacklog(true);
    }
}

void FileWriteController::onWriteFileBlockFinish(TransferFileResult result, QString fileId, qlonglong offset, bool last,
                                                 FileCallback callback)
{
    auto pending = pendingWrites.find(fileId);
    if (pending != pendingWrites.end() && --pending.value() <= 0)
        pendingWrites.erase(pending);
    pendingTotal = qMax(0, pendingTotal - 1);
    if (backlogged && pendingTotal <= Counts::backlogLowMark(pendingBound)) {
        backlogged = false;
        NF_LOG(QStringLiteral("writer caught up, reading goes on"));
        Q_EMIT diskBacklog(false);
    }

    const std::shared_ptr<NearFileInfo> record = downloads.value(fileId);
    // A job that did not run (offset -1) belongs to a download that has ended already.
    if (offset >= 0 && writeInfos.contains(fileId)) {
        if (record) {
            record->fileOffset = offset;
            const auto place = places.find(fileId);
            if (place != places.end() && !place->parked) {
                const qint64 needed = qMax<qint64>(0, record->fileLength - offset);
                budget->reserve(place->volume, needed - place->reserved);
                place->reserved = needed;
            }
        }
        if (result != FileSuccess) {
            failWriteInfo(fileId, result);
        } else if (last) {
            const std::shared_ptr<ThreadWriteInfo> state = writeInfos.value(fileId);
            const QString placed = state && state->placedPath ? *state->placedPath : QString();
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
    // Both deletions run on the worker behind the jobs and the resume-file write still queued;
    // a download whose last block removed its record already posts nothing for it.
    const bool recordGone = state->recordGone && state->recordGone->load();
    if (state->deleteConfigOnRelease && !state->configPath.isEmpty() && !recordGone)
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
    if (state->deleteFileOnRelease)
        removeFileLater(name);
}

void FileWriteController::removeFileLater(const QString &path)
{
    // Remembered until done: the worker may stop before it gets there.
    PendingRemovals::instance()->remember(path, thread);
    postOrRun([path] { PendingRemovals::instance()->removeIfPending(path); });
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
        const QString path = it.value()->filePath;
        Place place = places.take(key);
        if (place.parked) {
            // Its file is closed already; what the release would delete goes the same way.
            if (deleteConfig && !place.configPath.isEmpty())
                ContinueConfigFile::postRemovePath(thread, place.configPath);
            if (deleteFile)
                removeFileLater(path);
        }
        releaseWriteInfo(key, deleteFile, deleteConfig, FileCancelled);
        givePlace(place);
        downloads.erase(it);
        if (deleteFile)
            rememberCancelled(key);
        stopWatchIfIdle();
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

void FileWriteController::pauseTask(const QString &fileId, bool bySender)
{
    const std::shared_ptr<NearFileInfo> record = downloads.value(fileId);
    if (!record)
        return;
    record->pauseFlag = 1;
    Place &place = places[fileId];
    if (bySender && place.senderPausedAt < 0)
        place.senderPausedAt = runClockMs;
    if (place.senderPausedAt >= 0)
        startWatch();
    stopWatchIfIdle();
    NF_LOG(QStringLiteral("path = %1").arg(record->filePath));
}

bool FileWriteController::resumeTask(const QString &fileId)
{
    const std::shared_ptr<NearFileInfo> record = downloads.value(fileId);
    if (!record)
        return false;
    if (places.value(fileId).parked && !unpark(fileId))
        return false;
    // The record unpark made anew, when it did.
    const std::shared_ptr<NearFileInfo> running = downloads.value(fileId);
    running->pauseFlag = 0;
    // Running again, it waits for blocks: a sender that never resumes must not hold it for ever.
    Place &place = places[fileId];
    place.senderPausedAt = -1;
    markAlive(place);
    NF_LOG(QStringLiteral("path = %1").arg(running->filePath));
    return true;
}

bool FileWriteController::isParked(const QString &fileId) const
{
    return places.value(fileId).parked;
}

void FileWriteController::park(const QString &fileId)
{
    const auto place = places.find(fileId);
    if (place == places.end() || place->parked)
        return;
    NF_LOG(QStringLiteral("paused by its sender for %1 ms, place given back, fileId = %2")
               .arg(runClockMs - place->senderPausedAt)
               .arg(fileId));
    // Closed, nothing deleted: the partial file and its record wait for the resume.
    releaseWriteInfo(fileId, false, false, FileCancelled);
    givePlace(*place);
    place->parked = true;
}

bool FileWriteController::unpark(const QString &fileId)
{
    const std::shared_ptr<NearFileInfo> record = downloads.value(fileId);
    if (!record)
        return false;
    const QFileInfo partial(record->filePath);
    if (!partial.isFile() || partial.size() < record->fileOffset) {
        NF_LOG(QStringLiteral("resume refused, partial file gone, fileId = %1").arg(fileId));
        return false;
    }
    const QString dir = partial.absolutePath();
    const QString refusal = placeRefusal(dir, record->fileLength - record->fileOffset);
    if (!refusal.isEmpty()) {
        NF_LOG(QStringLiteral("resume refused, %1").arg(refusal));
        return false;
    }
    // Reopened as a continued download is, its digest taking in the bytes on disk first.
    NearFileInfo reopened = *record;
    reopened.pauseFlag = 0;
    return innerOpenFile(reopened, true, dir);
}

bool FileWriteController::findFileInfoByFileId(const QString &fileId, NearFileInfo *fileInfo) const
{
    if (!fileInfo)
        return downloads.contains(fileId);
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

void FileWriteController::setBlockTimeoutMs(int ms)
{
    blockTimeoutMs = qMax(1, ms);
    if (watchTimer.isActive())
        watchTimer.start(tickIntervalMs());
}

void FileWriteController::setPausedBoundsMs(int parkMs, int failMs)
{
    parkAfterMs = qMax(1, parkMs);
    pausedFailMs = qMax(parkAfterMs, failMs);
    if (watchTimer.isActive())
        watchTimer.start(tickIntervalMs());
}

int FileWriteController::tickIntervalMs() const
{
    // A few looks per bound, and at least one a second.
    return qBound(1, qMin(blockTimeoutMs, parkAfterMs) / 4, 1000);
}

void FileWriteController::startWatch()
{
    if (watchTimer.isActive())
        return;
    lastTickAt = wallClock.elapsed();
    watchTimer.start(tickIntervalMs());
}

void FileWriteController::markAlive(Place &place)
{
    place.armed = true;
    place.lastBlockAt = progressClockMs;
    place.lastBlockRunAt = runClockMs;
    startWatch();
}

void FileWriteController::stopWatchIfIdle()
{
    for (auto it = places.cbegin(); it != places.cend(); ++it) {
        if (it->senderPausedAt >= 0)
            return;
        const std::shared_ptr<NearFileInfo> record = downloads.value(it.key());
        if (record && record->pauseFlag == 0 && it->armed)
            return;
    }
    watchTimer.stop();
}

void FileWriteController::onWatchTick()
{
    const qint64 now = wallClock.elapsed();
    // A tick that comes late (the process was stopped, or its event loop held) counts as two
    // at most: a stall of our own is not the peer's silence.
    const qint64 step = qMin(now - lastTickAt, 2 * qint64(watchTimer.interval()));
    lastTickAt = now;
    runClockMs += step;
    // Input of the connection not yet read or handled may hold the blocks that were waited
    // for; it is handled first, and the peer's time stands still meanwhile.
    if (!inputWaiting || !inputWaiting())
        progressClockMs += step;

    QStringList toPark;
    QStringList idle;
    QStringList pausedTooLong;
    for (auto it = places.begin(); it != places.end(); ++it) {
        const std::shared_ptr<NearFileInfo> record = downloads.value(it.key());
        if (!record)
            continue;
        // Blocks of it still wait for our disk: our slowness, not the peer's.
        const bool writing = pendingWrites.value(it.key()) > 0;
        if (it->senderPausedAt >= 0) {
            const qint64 pausedFor = runClockMs - it->senderPausedAt;
            if (pausedFor >= pausedFailMs)
                pausedTooLong.append(it.key());
            else if (!it->parked && !writing && pausedFor >= parkAfterMs)
                toPark.append(it.key());
            continue;
        }
        if (record->pauseFlag != 0 || !it->armed)
            continue;
        if (writing) {
            markAlive(*it);
            continue;
        }
        if (progressClockMs - it->lastBlockAt >= blockTimeoutMs
            || runClockMs - it->lastBlockRunAt >= qint64(maxDeadlinesWhileBusy) * blockTimeoutMs)
            idle.append(it.key());
    }
    for (const QString &fileId : toPark)
        park(fileId);
    const auto end = [this](const QString &fileId, bool paused) {
        if (!downloads.contains(fileId))
            return;
        NF_LOG(paused ? QStringLiteral("download paused by its sender too long, fileId = %1").arg(fileId)
                      : QStringLiteral("file controller receive block is time out, fileId = %1").arg(fileId));
        // Its file closed and its place given back; the partial file and the record stay for a
        // continue.
        endDownload(fileId, false, false);
        Q_EMIT writeBlockTimeout(fileId, paused);
    };
    for (const QString &fileId : idle)
        end(fileId, false);
    for (const QString &fileId : pausedTooLong)
        end(fileId, true);
    stopWatchIfIdle();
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

void setWriterBlockDelayMs(FileWriteController &writer, int ms)
{
    writer.blockDelayMs = ms;
}

void setWriterPendingBound(FileWriteController &writer, int blocks)
{
    writer.pendingBound = std::max(1, blocks);
}
} // namespace testing

} // namespace Nearfield
