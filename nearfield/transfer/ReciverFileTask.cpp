#include "nearfield/transfer/ChannelFileControllers.h"
#include "nearfield/transfer/ReciverFileTask.h"

#include "nearfield/connection/AdaptDataPackage.h"
#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/connection/NearfieldProtocol.h"
#include "nearfield/core/CodeTables_p.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldJson_p.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/core/NearfieldKeys_p.h"
#include "nearfield/transfer/ContinueConfigFile.h"
#include "nearfield/transfer/FileWriteController.h"
#include "nearfield/transfer/TransferOwners.h"

namespace Nearfield {

bool queueReceiverAnswer(ConnectChannel &channel, AdaptType bodyType, qint64 taskId, qint32 code,
                         TransferFileResult result)
{
    return queueFileAnswer(channel, taskId, bodyType, code, resultToAckCode(result));
}

ReciverFileTask::ReciverFileTask(const std::shared_ptr<ConnectChannel> &channel, qint64 taskId,
                                 const std::shared_ptr<FileDataImpl> &data)
    : FileTask(channel, taskId, data, false)
{
    setRequestType(plainRequestType);
    // The channel's writer watches every download; each task takes its own.
    if (const std::shared_ptr<FileWriteController> writer = getWriter())
        connect(writer.get(), &FileWriteController::writeBlockTimeout, this, &ReciverFileTask::onReciveTimeout);
}

ReciverFileTask::~ReciverFileTask() = default;

std::shared_ptr<FileWriteController> ReciverFileTask::getWriter() const
{
    const std::shared_ptr<ConnectChannel> channel = getChannel();
    return fileWriteControllerOf(channel);
}

void ReciverFileTask::start()
{
    const std::shared_ptr<ConnectChannel> channel = getChannel();
    const std::shared_ptr<TransferOwners> owners = channel ? channel->getTransferOwners() : nullptr;
    if (!owners) {
        startReciveFile();
        return;
    }
    const std::weak_ptr<ReciverFileTask> self = weak_from_this();
    owners->admitDownload(channel, getFileInfo().ownerId, [self](bool admitted) {
        if (const std::shared_ptr<ReciverFileTask> task = self.lock())
            task->onDownloadAdmitted(admitted);
    });
}

void ReciverFileTask::onDownloadAdmitted(bool admitted)
{
    if (m_ended)
        return;
    if (!admitted) {
        // Another peer's owner id, or too many downloads this peer never wrote into.
        reportStatus(FileFailed, FileMissing);
        sendRespond(FileMissing);
        finish();
        return;
    }
    startReciveFile();
    const std::shared_ptr<ConnectChannel> channel = getChannel();
    const std::shared_ptr<TransferOwners> owners = channel ? channel->getTransferOwners() : nullptr;
    const std::shared_ptr<FileWriteController> writer = getWriter();
    const NearFileInfo record = getFileInfo();
    if (m_ended || !owners || !writer || record.fileLength <= 0)
        return;
    // Found once, by the writer's registration, unless it writes no record.
    QString recordPath = writer->recordPathOf(record.fileId);
    if (recordPath.isEmpty())
        recordPath = ContinueConfigFile::configPath(writer->getConfigDir(), record.ownerId, Keys::Receive);
    owners->noteDownload(channel, record.fileId, recordPath, record.filePath);
}

void ReciverFileTask::startReciveFile()
{
    if (m_ended)
        return;
    TransferFileResult result = FileComponentMissing;
    if (const std::shared_ptr<FileWriteController> writer = getWriter()) {
        NearFileInfo record = getFileInfo();
        record.taskId = getTaskId();
        // A second request for a running download would be a task that no block reaches;
        // refused, without touching the running one.
        if (!m_isContinue && writer->findFileInfoByFileId(record.fileId, nullptr)) {
            NF_LOG(QStringLiteral("file already received, fileId = %1, taskId = %2").arg(record.fileId).arg(getTaskId()));
            reportStatus(FileFailed, FileMissing);
            sendRespond(FileMissing);
            finish();
            return;
        }
        FileWriteController::Refusal refusal = FileWriteController::Refusal::None;
        const QString path = writer->addDownloadFile(record, m_savePath, m_isContinue, &refusal);
        if (!path.isEmpty()) {
            setFilePath(path);
            reportStatus(m_isContinue ? FileContinueRequestBuilt : FileRequestSent, FileSuccess);
            sendRespond(FileSuccess);
            // No block follows a file of 0 bytes; the writer has completed it already.
            if (record.fileLength == 0) {
                reportStatus(FileFinished, FileSuccess);
                writer->removeTask(record.fileId);
                sendFileAck(FileSuccess);
            }
            return;
        }
        writer->cancelTask(record.fileId);
        // Only a new file waits on the sender's side for a place; a continue keeps its answer.
        result = refusal == FileWriteController::Refusal::PlacesFull && !m_isContinue ? FilePeerBusy : FileMissing;
    } else {
        NF_LOG(QStringLiteral("write controller is null"));
    }
    reportStatus(FileFailed, result);
    sendRespond(result);
    // A refused request has nothing left to wait for; kept, a peer's refused requests would
    // pile up in the registry.
    finish();
}

void ReciverFileTask::sendRespond(TransferFileResult result)
{
    const qint32 code = result == FileSuccess ? 2 : result == FileCancelled ? 3 : 1;
    sendFileAnswer(code, result);
}

void ReciverFileTask::sendFileAnswer(qint32 code, TransferFileResult result)
{
    if (const std::shared_ptr<ConnectChannel> channel = getChannel())
        queueReceiverAnswer(*channel, AdaptType::StreamInfo, getTaskId(), code, result);
}

void ReciverFileTask::sendFileAck(TransferFileResult result)
{
    if (m_ended)
        return;
    sendFileAnswer(result == FileSuccess ? 0 : 1, result);
    finish();
}

void ReciverFileTask::failDownload(TransferFileResult result)
{
    if (m_ended)
        return;
    NF_LOG(QStringLiteral("block write failed, result = %1, taskId = %2").arg(int(result)).arg(getTaskId()));
    reportStatus(FileFailed, result);
    const QString fileId = getFileInfo().fileId;
    sendFileAck(result);
    // The partial file and its record stay for a continue.
    if (const std::shared_ptr<FileWriteController> writer = getWriter())
        writer->releaseTask(fileId);
}

void ReciverFileTask::finishWithResult(TransferFileResult result)
{
    if (m_ended)
        return;
    reportStatus(FileFailed, result);
    if (const std::shared_ptr<FileWriteController> writer = getWriter())
        writer->releaseTask(getFileInfo().fileId);
    sendFileAck(result);
}

void ReciverFileTask::handleAck(const AckInfo &ack)
{
    // The sender's last word on a file it could not finish (its source changed or could not
    // be read): no answer, the download ends keeping what a continue needs.
    if (m_ended || ack.code != 1)
        return;
    TransferFileResult result = TransferFileResult(ackCodeToResult(ack.error));
    if (result == FileSuccess || result == FileResultUnset)
        result = FileNotSent;
    NF_LOG(QStringLiteral("sender ended the file, result = %1, taskId = %2").arg(int(result)).arg(getTaskId()));
    reportStatus(FileFailed, result);
    if (const std::shared_ptr<FileWriteController> writer = getWriter())
        writer->releaseTask(getFileInfo().fileId);
    finish();
}

void ReciverFileTask::onReciveTimeout(const QString &fileId, bool paused)
{
    if (m_ended || fileId != getFileInfo().fileId)
        return;
    // The writer has closed the file and given back its place; the partial file and its
    // record stay for a continue.
    reportStatus(FileFailed, FileNotSent);
    // A paused sender has nothing in flight that would tell it: the final acknowledgement does.
    if (paused)
        sendFileAck(FileNotSent);
    else
        finish();
}

void ReciverFileTask::pause()
{
    if (const std::shared_ptr<FileWriteController> writer = writerFor("pause"))
        writer->pauseTask(getFileInfo().fileId);
}

void ReciverFileTask::pauseForSender()
{
    if (const std::shared_ptr<FileWriteController> writer = writerFor("pause"))
        writer->pauseTask(getFileInfo().fileId, true);
}

void ReciverFileTask::resume()
{
    resumeDownload();
}

bool ReciverFileTask::resumeDownload()
{
    const std::shared_ptr<FileWriteController> writer = writerFor("resume");
    return writer && writer->resumeTask(getFileInfo().fileId);
}

void ReciverFileTask::cancel()
{
    const std::shared_ptr<FileWriteController> writer = writerFor("cancel");
    if (!writer)
        return;
    writer->cancelTask(getFileInfo().fileId);
    finish();
}

std::shared_ptr<FileWriteController> ReciverFileTask::writerFor(const char *operation) const
{
    const std::shared_ptr<FileWriteController> writer = getWriter();
    if (!writer)
        NF_LOG(QStringLiteral("write controller is null"));
    else
        NF_LOG(QStringLiteral("%1 recive file task").arg(QLatin1String(operation)));
    return writer;
}

void ReciverFileTask::quit()
{
    NF_LOG(QStringLiteral("quit recive file task"));
    if (m_ended)
        return;
    reportStatus(FileFailed, FileTaskQuit);
    m_ended = true;
}

void ReciverFileTask::finish()
{
    if (m_ended)
        return;
    m_ended = true;
    if (const std::shared_ptr<FileWriteController> writer = getWriter())
        disconnect(writer.get(), nullptr, this, nullptr);
    Task::finish();
}

} // namespace Nearfield
