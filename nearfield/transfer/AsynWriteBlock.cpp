#include "nearfield/transfer/AsynWriteBlock.h"

#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/transfer/ContinueConfigFile.h"
#include "nearfield/transfer/DigestPipeline.h"
#include "nearfield/transfer/DownloadNames.h"
#include "nearfield/transfer/VersionMd5Caler.h"
#include "nearfield/transfer/WrittenRanges.h"


namespace Nearfield {

AsynWriteBlock::AsynWriteBlock(const std::weak_ptr<FileWriteSignaler> &signaler, const std::shared_ptr<QFile> &file,
                               const std::shared_ptr<VersionMd5Caler> &md5Caler, const WriteAbortFlag &abort,
                               const NearFileInfo &fileInfo, const QByteArray &data, const FileCallback &callback,
                               const std::shared_ptr<WrittenRanges> &written,
                               const std::shared_ptr<QString> &placedPath,
                               const std::shared_ptr<DigestPipeline> &digests)
    : signaler(signaler)
    , file(file)
    , md5Caler(md5Caler)
    , abort(abort)
    , fileInfo(fileInfo)
    , data(data)
    , callback(callback)
    , written(written)
    , placedPath(placedPath)
    , digests(digests)
{
}

void AsynWriteBlock::run()
{
    const std::shared_ptr<FileWriteSignaler> target = signaler.lock();
    if (!target) {
        NF_LOG(QStringLiteral("write signal is null"));
        return;
    }
    const int aborted = abort ? abort->load() : 0;
    if (aborted != 0) {
        Q_EMIT target->writeFileBlockFinish(TransferFileResult(aborted), fileInfo.fileId, -1, false, callback);
        return;
    }
    bool last = false;
    qint64 reached = 0;
    const TransferFileResult result = write(&last, &reached);
    // The payload's buffer goes back to the receiver's kept ones now, not when the worker is
    // done with the jobs posted with this one.
    data = QByteArray();
    if (result == FileSuccess) {
        // A download ended here meanwhile keeps its record, as its release decided. Removed
        // after the answer, which it does not change: the file is checked and in place. Marked
        // gone before it, so that the main thread posts no removal of its own.
        const bool removeRecord = last && recordGone && !recordPath.isEmpty() && (!abort || abort->load() == 0);
        if (removeRecord)
            recordGone->store(true);
        Q_EMIT target->writeFileBlockFinish(result, fileInfo.fileId, reached, last, callback);
        if (removeRecord)
            ContinueConfigFile::removeNow(recordPath);
        return;
    }
    NF_LOG(QStringLiteral("recive file failed, code = %1").arg(result));
    // The download has a hole now: the blocks queued behind this one must not be written.
    if (abort) {
        int running = 0;
        abort->compare_exchange_strong(running, FileWriteFailed);
    }
    // Kept for a continue, which goes on after the bytes on disk: at once, since the worker
    // may stop before anything posted later runs. Nothing of a copy that failed its digest.
    if (file && file->isOpen()) {
        const qint64 keep = result == FileMismatch || !written ? 0 : written->contiguousEnd();
        if (file->size() > keep)
            file->resize(keep);
    }
    Q_EMIT target->writeFileBlockFinish(result, fileInfo.fileId, 0, false, callback);
}

void AsynWriteBlock::removeRecordWhenComplete(const QString &path, const std::shared_ptr<std::atomic_bool> &gone)
{
    recordPath = path;
    recordGone = gone;
}

TransferFileResult AsynWriteBlock::write(bool *last, qint64 *reached)
{
    const qint64 offset = fileInfo.fileOffset;
    const qint64 size = data.size();
    // offset + size <= length, without letting the sum overflow.
    if (size == 0 || offset < 0 || fileInfo.fileLength < 0 || offset > fileInfo.fileLength - size)
        return FileBlockOutside;
    if (!file || !file->isOpen())
        return FileWriteFailed;
    const bool checked = md5Caler && !fileInfo.fileMD5.isEmpty();
    // Hashed by a digest worker while it is written here, so the end waits for the longer of the
    // two and not for both. A block whose write fails ends its download, and that digest with it.
    // One with no byte of a partial digest's parts wakes no worker. Nor does a file of one
    // block: its digest is closed right after the write, so a worker would only add two
    // wake-ups to each small file and this one would wait for it anyway.
    const bool wholeFile = offset == 0 && size == fileInfo.fileLength;
    if (checked && !digestTaken && md5Caler->takesBytes(offset, size))
        DigestPipeline::addBlock(wholeFile ? nullptr : digests, md5Caler, file, offset, data, false);
    if (!file->seek(offset))
        return FileSeekFailed;
    if (file->write(data) != size || !file->flush())
        return FileWriteFailed;
    *reached = offset + size;
    if (written) {
        if (!written->add(offset, offset + size))
            return FileWriteFailed;
        *reached = written->contiguousEnd();
    }
    // Complete only once nothing before the end is missing: a block that ends the file may
    // come before one in the middle.
    *last = *reached == fileInfo.fileLength;
    // Every block's bytes handed over already, the last one only closes the digest at the end
    // (from the disk, should the blocks have come out of order).
    if (*last && checked)
        DigestPipeline::addBlock(digests, md5Caler, file, fileInfo.fileLength, QByteArray(), true);
    if (*last && checked
        && (md5Caler->isFailed() || md5Caler->getMd5().compare(fileInfo.fileMD5, Qt::CaseInsensitive) != 0))
        return FileMismatch;
    if (*last) {
        // Written beside its name under a partial one: it takes its name only now.
        const QString placed = placeCompleteDownload(fileInfo);
        if (placed.isEmpty())
            return FileWriteFailed;
        if (placedPath)
            *placedPath = placed;
    }
    return FileSuccess;
}

} // namespace Nearfield
