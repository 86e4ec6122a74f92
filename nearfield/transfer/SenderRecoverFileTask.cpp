#include "nearfield/transfer/SenderRecoverFileTask.h"

#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/core/FileDataImpl_p.h"
#include "nearfield/core/FileHelpers_p.h"
#include "nearfield/core/NearfieldJson_p.h"
#include "nearfield/core/NearfieldKeys_p.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/transfer/ContinueClaims.h"
#include "nearfield/transfer/FileInfoProcess.h"
#include "nearfield/transfer/FileTransferController.h"
#include "nearfield/transfer/RecoveryRights.h"

#include <QFileInfo>

namespace Nearfield {

SenderRecoverFileTask::SenderRecoverFileTask(const QString &configPath, const std::shared_ptr<ConnectChannel> &channel,
                                             qint64 taskId, const std::shared_ptr<FileInfoProcess> &fileInfoProcess,
                                             const std::shared_ptr<FileDataImpl> &data)
    : SenderFileTask(channel, taskId, fileInfoProcess, data, false)
    , m_configPath(configPath)
{
    setRequestType(continueRequestType);
    m_answerTimer.setSingleShot(true);
    connect(&m_answerTimer, &QTimer::timeout, this, &SenderRecoverFileTask::onAnswerTimeout);
    // Ended, the record may be continued again.
    connect(this, &Task::taskFinish, this, [this] { m_claim.reset(); });
}

SenderRecoverFileTask::~SenderRecoverFileTask() = default;

void SenderRecoverFileTask::start()
{
    if (hasEnded())
        return;
    const std::shared_ptr<FileInfoProcess> process = getFileInfoProcess();
    if (!process) {
        NF_LOG(QStringLiteral("file process is null"));
        finishWithResult(FileComponentMissing);
        return;
    }
    if (!QFileInfo::exists(m_configPath)) {
        finishWithResult(FileConfigUnreadable);
        return;
    }
    const std::weak_ptr<SenderFileTask> self = weak_from_this();
    const bool started = process->getConfigFile(m_configPath, [self](const NearFileInfo &record, TransferFileResult result) {
        if (const std::shared_ptr<SenderFileTask> task = self.lock())
            static_cast<SenderRecoverFileTask &>(*task).handleConfigFileInfo(result, record);
    });
    if (!started) {
        finishWithResult(FileConfigUnreadable);
        return;
    }
    if (reportsStartAtOnce())
        reportStatus(FileRecoveryStarted, FileSuccess);
}

void SenderRecoverFileTask::handleConfigFileInfo(TransferFileResult result, const NearFileInfo &record)
{
    if (hasEnded())
        return;
    if (result != FileSuccess) {
        finishWithResult(result);
        return;
    }
    // The answering variant's data carries the receiver's offset from its request.
    const qint64 keptOffset = getFileInfo().fileOffset;
    // Nothing to take up without these; left waiting, the host would never hear the end.
    if (!isRecoverableRecord(record)) {
        NF_LOG(QStringLiteral("resume record incomplete, path = %1").arg(m_configPath));
        finishWithResult(FileConfigParseFailed);
        return;
    }
    if (!admitsRecord(record))
        return;
    if (!QFileInfo(record.filePath).isFile()) {
        finishWithResult(FileBlockOutside);
        return;
    }
    if (!isOffsetInFile(keptOffset, record.fileLength)) {
        NF_LOG(QStringLiteral("offset refused, offset = %1 length = %2").arg(keptOffset).arg(record.fileLength));
        finishWithResult(FileMismatch);
        return;
    }
    setFileInfo(record);
    setFileOffset(keptOffset);
    const auto eventData = record.associateDatas.constFind(Keys::EventData);
    if (eventData != record.associateDatas.constEnd())
        setEventData(eventData.value());
    // The digest again: the source may have changed since the record was written.
    SenderFileTask::start();
}

bool SenderRecoverFileTask::admitsRecord(const NearFileInfo &record)
{
    const std::shared_ptr<ConnectChannel> channel = getChannel();
    if (!channel || !isRecoveredElsewhere(*channel, record, this)) {
        // One continue of a record at a time, whichever connection it runs on.
        holdClaim(ContinueClaims::instance()->claim(m_configPath));
        if (m_claim)
            return true;
    }
    // Asked twice: the first recovery goes on, under the record's id.
    NF_LOG(QStringLiteral("already recovering, ownerId = %1").arg(record.ownerId));
    reportStatus(FileFailed, FileMissing);
    endWithoutRelease();
    return false;
}

void SenderRecoverFileTask::onMd5Finish(TransferFileResult result, const QString &md5, qint64 fileSize)
{
    SenderFileTask::onMd5Finish(result, md5, fileSize);
    // Registered now, but no block may leave before the peer has said where to go on.
    if (hasEnded())
        return;
    if (const std::shared_ptr<FileTransferController> reader = getReader())
        reader->pauseTask(getFileInfo().fileId);
}

void SenderRecoverFileTask::handleSendTaskFinish(bool written)
{
    if (hasEnded())
        return;
    if (written) {
        reportStatus(FileRecoveryRequestSent, FileSuccess);
        m_answerTimer.start(m_answerTimeoutMs);
    } else {
        reportStatus(FileFailed, FileNotSent);
    }
}

void SenderRecoverFileTask::onAnswerTimeout()
{
    if (hasEnded())
        return;
    // A peer that never answers must not hold the host at status 4; the record stays for
    // another try.
    NF_LOG(QStringLiteral("no answer within %1 ms, taskId = %2").arg(m_answerTimeoutMs).arg(getTaskId()));
    reportStatus(FileFailed, FileNotSent);
    if (const std::shared_ptr<FileTransferController> reader = getReader())
        reader->removeFile(getFileInfo().fileId, true);
    endWithoutRelease();
}

bool SenderRecoverFileTask::handleOwnAck(const AckInfo &ack)
{
    // 4 and 5 answer a continue request; 2 answers a plain one and is not ours.
    if (ack.code != 4 && ack.code != 5)
        return false;
    onRecoverAnswer(ack);
    return true;
}

void SenderRecoverFileTask::onRecoverAnswer(const AckInfo &ack)
{
    m_answerTimer.stop();
    NearFileInfo answer;
    if (!parseFileInfoJson(ack.msg.toUtf8(), &answer)) {
        finishWithResult(FilePeerInfoUnreadable);
        return;
    }
    NearFileInfo own = getFileInfo();
    own.fileOffset = answer.fileOffset;
    if (!isSameFile(own, answer)) {
        finishWithResult(FileMismatch);
        return;
    }
    const qint64 offset = ack.code == 5 ? 0 : answer.fileOffset;
    if (!isOffsetInFile(offset, own.fileLength)) {
        NF_LOG(QStringLiteral("offset refused, offset = %1 length = %2").arg(offset).arg(own.fileLength));
        finishWithResult(FileBlockOutside);
        return;
    }
    reportStatus(FileTransferring, FileSuccess);
    startTransfer(offset);
}

} // namespace Nearfield
