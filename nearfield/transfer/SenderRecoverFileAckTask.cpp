#include "nearfield/transfer/SenderRecoverFileAckTask.h"

#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/core/CodeTables_p.h"
#include "nearfield/core/FileDataImpl_p.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/transfer/FileFailedAckTask.h"
#include "nearfield/transfer/FileTransferController.h"
#include "nearfield/transfer/RecoveryRights.h"

namespace Nearfield {

SenderRecoverFileAckTask::SenderRecoverFileAckTask(const QString &configPath,
                                                   const std::shared_ptr<ConnectChannel> &channel, qint64 requestTaskId,
                                                   const std::shared_ptr<FileInfoProcess> &fileInfoProcess,
                                                   const std::shared_ptr<FileDataImpl> &data)
    : SenderRecoverFileTask(configPath, channel, requestTaskId, fileInfoProcess, data)
    , m_requestTaskId(requestTaskId)
    , m_request(data ? data->getFileInfo() : NearFileInfo())
{
}

SenderRecoverFileAckTask::~SenderRecoverFileAckTask() = default;

bool SenderRecoverFileAckTask::admitsRecord(const NearFileInfo &record)
{
    const std::shared_ptr<ConnectChannel> channel = getChannel();
    std::shared_ptr<void> claim;
    if (!admitContinueRequest(channel, record, m_request, m_requestTaskId, this, getConfigPath(), &claim, [this] {
            m_answered = true;
            endWithoutRelease();
        }))
        return false;
    holdClaim(std::move(claim));
    reportStatus(FileRecoveryStarted, FileSuccess);
    return true;
}

void SenderRecoverFileAckTask::onMd5Finish(TransferFileResult result, const QString &md5, qint64 fileSize)
{
    if (hasEnded())
        return;
    if (result != FileSuccess) {
        finishWithResult(result);
        return;
    }
    const std::shared_ptr<FileTransferController> reader = getReader();
    if (!getChannel() || !reader) {
        finishWithResult(FileComponentMissing);
        return;
    }
    const QString recorded = getFileInfo().fileMD5;
    if (!recorded.isEmpty() && recorded.compare(md5, Qt::CaseInsensitive) != 0) {
        finishWithResult(FileResult20);
        return;
    }
    setFileMD5(md5);
    setFileLength(fileSize);
    NearFileInfo record = getFileInfo();
    record.taskId = getTaskId();
    if (!isOffsetInFile(record.fileOffset, record.fileLength)) {
        finishWithResult(FileMismatch);
        return;
    }
    if (!reader->addFile(record, false, getSourceStamp())) {
        finishWithResult(FileMissing);
        return;
    }
    reportStatus(FileRecoveryRequestSent, FileSuccess);
    sendAnswer(0, AckSuccess);
    startTransfer(record.fileOffset);
}

void SenderRecoverFileAckTask::finishWithResult(TransferFileResult result)
{
    if (hasEnded())
        return;
    SenderRecoverFileTask::finishWithResult(result);
    // Once the continue was accepted, later failures travel as the file's own answers.
    if (!m_answered)
        sendAnswer(1, resultToAckCode(result));
}

bool SenderRecoverFileAckTask::handleOwnAck(const AckInfo &)
{
    return false;
}

void SenderRecoverFileAckTask::handleSendTaskFinish(bool)
{
}

void SenderRecoverFileAckTask::sendAnswer(qint32 code, qint32 error)
{
    m_answered = true;
    if (const std::shared_ptr<ConnectChannel> channel = getChannel())
        queueContinueAnswer(*channel, m_requestTaskId, code, error, getFileInfo());
}

} // namespace Nearfield
