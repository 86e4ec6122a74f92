#pragma once

#include "nearfield/core/FileCallback_p.h"
#include "nearfield/core/IAsynTask_p.h"
#include "nearfield/core/NearFileInfo.h"
#include "nearfield/core/NearfieldEnums.h"

#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QString>

#include <atomic>
#include <memory>

namespace Nearfield {

class DigestPipeline;
class VersionMd5Caler;
class WrittenRanges;

// Carries block write results from the writer's worker to the main thread.
class FileWriteSignaler : public QObject
{
    Q_OBJECT
public:
    FileWriteSignaler() = default;

Q_SIGNALS:
    // Offset is the end of what is written without a gap from 0 (the end of the block when they
    // come in order), 0 after a failure, and -1 for a job that did not
    // run because its download had already ended.
    void writeFileBlockFinish(Nearfield::TransferFileResult result, QString fileId, qlonglong offset, bool last,
                              Nearfield::FileCallback callback);
};

// Set once on the main thread when a download ends (with why: 4 cancelled or paused, 10 failed);
// the download's jobs still queued read it and report that instead of writing.
using WriteAbortFlag = std::shared_ptr<std::atomic_int>;

// Writes one block on the writer's worker, feeding the download's running digest.
class AsynWriteBlock : public IAsynTask
{
public:
    AsynWriteBlock(const std::weak_ptr<FileWriteSignaler> &signaler, const std::shared_ptr<QFile> &file,
                   const std::shared_ptr<VersionMd5Caler> &md5Caler, const WriteAbortFlag &abort,
                   const NearFileInfo &fileInfo, const QByteArray &data, const FileCallback &callback,
                   const std::shared_ptr<WrittenRanges> &written = nullptr,
                   const std::shared_ptr<QString> &placedPath = nullptr,
                   const std::shared_ptr<DigestPipeline> &digests = nullptr);

    void run() override;
    // The download's resume file goes on the worker once its last block is written and placed,
    // right after the answer (marked gone before it), so the main thread need not post its removal.
    void removeRecordWhenComplete(const QString &path, const std::shared_ptr<std::atomic_bool> &gone);
    // The block went to the digest workers as it arrived: the writer does not hand it over again.
    void digestTakenOnArrival() { digestTaken = true; }

    // 0 on success, else a TransferFileResult; reached is the end of what is written without a
    // gap, and last is set when that is the whole file.
    TransferFileResult write(bool *last, qint64 *reached);

private:
    std::weak_ptr<FileWriteSignaler> signaler;
    std::shared_ptr<QFile> file;
    std::shared_ptr<VersionMd5Caler> md5Caler;
    WriteAbortFlag abort;
    NearFileInfo fileInfo;
    QByteArray data;
    FileCallback callback;
    std::shared_ptr<WrittenRanges> written;
    // Where the complete download went, for the main thread once the last block is reported.
    std::shared_ptr<QString> placedPath;
    // Where the digest's blocks are hashed; in the writer when null.
    std::shared_ptr<DigestPipeline> digests;
    QString recordPath;
    std::shared_ptr<std::atomic_bool> recordGone;
    bool digestTaken = false;
};

} // namespace Nearfield
