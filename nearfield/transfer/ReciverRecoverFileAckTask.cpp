#include "nearfield/transfer/ReciverRecoverFileAckTask.h"

#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/core/CodeTables_p.h"
#include "nearfield/core/FileDataImpl_p.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/transfer/FileFailedAckTask.h"
#include "nearfield/transfer/FileWriteController.h"

#include <QFileInfo>

namespace Nearfield {

ReciverRecoverFileAckTask::ReciverRecoverFileAckTask(const QString &configPath,
                                                     const std::shared_ptr<ConnectChannel> &channel,
                                                     qint64 requestTaskId,
                                                     const std::shared_ptr<FileInfoProcess> &fileInfoProcess,
                                                     const std::shared_ptr<FileDataImpl> &data)
    : ReciverContinueFileTask(configPath, channel, requestTaskId, fileInfoProcess, data)
    , m_requestTaskId(requestTaskId)
    , m_request(data ? data->getFileInfo() : NearFileInfo())
{
}

ReciverRecoverFileAckTask::~ReciverRecoverFileAckTask() = default;

void ReciverRecoverFileAckTask::start()
{
    // Status 0 only once the peer is known to be entitled.
    innerStart();
}

bool ReciverRecoverFileAckTask::admitsRecord(const NearFileInfo &record)
{
    std::shared_ptr<void> claim;
    if (!admitContinueRequest(getChannel(), record, m_request, m_requestTaskId, this, getConfigPath(), &claim,
                              [this] { finish(); }))
        return false;
    holdClaim(std::move(claim));
    reportStatus(FileRecoveryStarted, FileSuccess);
    return true;
}

void ReciverRecoverFileAckTask::startReciveFile()
{
    if (hasEnded())
        return;
    const std::shared_ptr<FileWriteController> writer = getWriter();
    if (!writer) {
        NF_LOG(QStringLiteral("write controller is null"));
        failRecovery(FileComponentMissing);
        return;
    }
    NearFileInfo record = getFileInfo();
    record.taskId = getTaskId();
    const QFileInfo partial(record.filePath);
    qint32 code = 4;
    if (!partial.isFile() || record.fileOffset > partial.size()) {
        record.fileOffset = 0;
        code = 5;
    }
    setFileOffset(record.fileOffset);
    // Nothing is registered when this fails, so nothing is cancelled (which would delete the
    // partial file).
    const QString path = writer->addDownloadFile(record, getSavePath(), true);
    if (path.isEmpty()) {
        failRecovery(FileMissing);
        return;
    }
    setFilePath(path);
    reportStatus(FileRecoveryRequestSent, FileSuccess);
    sendAnswer(code, FileSuccess, record);
    // No block follows a file of 0 bytes; the writer has completed it already.
    if (record.fileLength == 0) {
        reportStatus(FileFinished, FileSuccess);
        writer->removeTask(record.fileId);
        sendFileAck(FileSuccess);
    }
}

void ReciverRecoverFileAckTask::handleSendTaskFinish(bool)
{
}

void ReciverRecoverFileAckTask::failRecovery(TransferFileResult result)
{
    if (hasEnded())
        return;
    reportStatus(FileFailed, result);
    sendAnswer(1, result, getFileInfo());
    finish();
}

void ReciverRecoverFileAckTask::sendAnswer(qint32 code, TransferFileResult result, const NearFileInfo &record)
{
    if (const std::shared_ptr<ConnectChannel> channel = getChannel())
        queueContinueAnswer(*channel, m_requestTaskId, code, resultToAckCode(result), record);
}

} // namespace Nearfield
