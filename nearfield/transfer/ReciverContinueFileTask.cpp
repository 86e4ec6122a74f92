#include "nearfield/transfer/ReciverContinueFileTask.h"

#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/core/FileDataImpl_p.h"
#include "nearfield/core/IReceiveFileHandlerDeletgate.h"
#include "nearfield/core/NearfieldHandlerManagerImpl_p.h"
#include "nearfield/core/NearfieldKeys_p.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/transfer/ContinueClaims.h"
#include "nearfield/transfer/FileInfoProcess.h"
#include "nearfield/transfer/FileWriteController.h"
#include "nearfield/transfer/RecoveryRights.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

namespace Nearfield {

ReciverContinueFileTask::ReciverContinueFileTask(const QString &configPath,
                                                 const std::shared_ptr<ConnectChannel> &channel, qint64 taskId,
                                                 const std::shared_ptr<FileInfoProcess> &fileInfoProcess,
                                                 const std::shared_ptr<FileDataImpl> &data)
    : ReciverFileTask(channel, taskId, data)
    , m_fileInfoProcess(fileInfoProcess)
    , m_configPath(configPath)
{
    setContinue(true);
    setRequestType(continueRequestType);
    if (data)
        data->setIsSender(false);
    m_answerTimer.setSingleShot(true);
    connect(&m_answerTimer, &QTimer::timeout, this, &ReciverContinueFileTask::onAnswerTimeout);
    // Ended, the record may be continued again.
    connect(this, &Task::taskFinish, this, [this] { m_claim.reset(); });
}

ReciverContinueFileTask::~ReciverContinueFileTask() = default;

void ReciverContinueFileTask::start()
{
    if (innerStart())
        reportStatus(FileRecoveryStarted, FileSuccess);
}

bool ReciverContinueFileTask::innerStart()
{
    if (hasEnded())
        return false;
    if (!m_fileInfoProcess) {
        NF_LOG(QStringLiteral("app object is null"));
        failRecovery(FileComponentMissing);
        return false;
    }
    const std::weak_ptr<ReciverFileTask> self = weak_from_this();
    const bool started = QFileInfo::exists(m_configPath)
        && m_fileInfoProcess->getConfigFile(m_configPath, [self](const NearFileInfo &record, TransferFileResult result) {
               if (const std::shared_ptr<ReciverFileTask> task = self.lock())
                   static_cast<ReciverContinueFileTask &>(*task).handleConfigFileInfo(result, record);
           });
    if (!started) {
        failRecovery(FileConfigUnreadable);
        return false;
    }
    return true;
}

void ReciverContinueFileTask::handleConfigFileInfo(TransferFileResult result, const NearFileInfo &record)
{
    if (hasEnded())
        return;
    if (result != FileSuccess) {
        failRecovery(result);
        return;
    }
    if (!isRecoverableRecord(record)) {
        NF_LOG(QStringLiteral("resume record incomplete, path = %1").arg(m_configPath));
        failRecovery(FileConfigParseFailed);
        return;
    }
    if (!isRecordPathAllowed(record)) {
        NF_LOG(QStringLiteral("resume record names a file outside the download directory, path = %1")
                   .arg(m_configPath));
        failRecovery(FileConfigParseFailed);
        return;
    }
    if (!admitsRecord(record))
        return;
    NearFileInfo taken = record;
    // The bytes on disk are what the sender goes on after; none when the file is gone.
    taken.fileOffset = QFileInfo(record.filePath).size();
    if (!isOffsetInFile(taken.fileOffset, taken.fileLength)) {
        NF_LOG(QStringLiteral("partial file longer than the record, size = %1 length = %2")
                   .arg(taken.fileOffset)
                   .arg(taken.fileLength));
        failRecovery(FileMismatch);
        return;
    }
    setFileInfo(taken);
    const auto eventData = record.associateDatas.constFind(Keys::EventData);
    if (eventData != record.associateDatas.constEnd())
        setEventData(eventData.value());
    startReciveFile();
}

bool ReciverContinueFileTask::isRecordPathAllowed(const NearFileInfo &record) const
{
    const std::shared_ptr<ConnectChannel> channel = getChannel();
    if (!channel)
        return false;
    QStringList roots{channel->getDownloadPath()};
    // Where the host's receive-file delegate puts this download: a directory, or beside a file.
    QString savePath = getSavePath();
    if (savePath.isEmpty()) {
        if (const auto delegate = findHandler<IReceiveFileHandlerDeletgate>(channel->getHandlerManager().get(),
                                                                            Keys::ReceiveFileHandler))
            savePath = delegate->savePath(record.associateDatas.value(Keys::EventData));
    }
    if (!savePath.isEmpty() && QDir::isAbsolutePath(savePath)) {
        const QFileInfo save(QDir::cleanPath(savePath));
        roots.append(save.isDir() || savePath.endsWith(QLatin1Char('/')) ? save.absoluteFilePath() : save.absolutePath());
    }
    const auto inside = [&roots](const QString &path) {
        for (const QString &root : roots) {
            if (!root.isEmpty() && isPathInside(path, root))
                return true;
        }
        return false;
    };
    // The final name a finished download is moved to counts as much as the file itself.
    const QString target = record.associateDatas.value(Keys::SavePath);
    return inside(record.filePath) && (target.isEmpty() || inside(target));
}

bool ReciverContinueFileTask::admitsRecord(const NearFileInfo &record)
{
    const std::shared_ptr<ConnectChannel> channel = getChannel();
    if (!channel || !isRecoveredElsewhere(*channel, record, this)) {
        // One writer of a partial file: one continue of a record at a time, on any connection.
        holdClaim(ContinueClaims::instance()->claim(m_configPath));
        if (m_claim)
            return true;
    }
    // Asked twice: the first continue goes on, under the record's id, with the download.
    NF_LOG(QStringLiteral("already continuing, ownerId = %1").arg(record.ownerId));
    failRecovery(FileMissing);
    return false;
}

void ReciverContinueFileTask::failRecovery(TransferFileResult result)
{
    reportStatus(FileFailed, result);
    finish();
}

void ReciverContinueFileTask::sendRespond(TransferFileResult result)
{
    if (result != FileSuccess) {
        NF_LOG(QStringLiteral("partial file not reopened, no continue request, taskId = %1").arg(getTaskId()));
        return;
    }
    const std::shared_ptr<ConnectChannel> channel = getChannel();
    const std::shared_ptr<FileDataImpl> data = getData();
    if (!channel || !data)
        return;
    if (!queueFileRequest(*channel, getTaskId(), AdaptType::StreamContinue, *data, 0, true))
        handleSendTaskFinish(false);
}

void ReciverContinueFileTask::handleSendTaskFinish(bool written)
{
    if (hasEnded())
        return;
    if (!written) {
        reportStatus(FileFailed, FileNotSent);
        releaseAndFinish();
        return;
    }
    if (m_requestWritten)
        return;
    m_requestWritten = true;
    reportStatus(FileRecoveryRequestSent, FileSuccess);
    // A peer that never answers would hold the download open until the connection ends.
    m_answerTimer.start(m_answerTimeoutMs);
}

void ReciverContinueFileTask::onAnswerTimeout()
{
    if (hasEnded())
        return;
    NF_LOG(QStringLiteral("no answer within %1 ms, taskId = %2").arg(m_answerTimeoutMs).arg(getTaskId()));
    reportStatus(FileFailed, FileNotSent);
    releaseAndFinish();
}

void ReciverContinueFileTask::finish()
{
    m_answerTimer.stop();
    ReciverFileTask::finish();
}

void ReciverContinueFileTask::handleAck(const AckInfo &ack)
{
    if (hasEnded())
        return;
    // Once the sender went on, a later acknowledgement is its last word on the file.
    if (m_continueAccepted) {
        ReciverFileTask::handleAck(ack);
        return;
    }
    m_answerTimer.stop();
    if (ack.code == 1) {
        NF_LOG(QStringLiteral("continue refused, error = %1, taskId = %2").arg(ack.error).arg(getTaskId()));
        reportStatus(FileFailed, FileContinueRefused);
        releaseAndFinish();
        return;
    }
    m_continueAccepted = true;
    reportStatus(FileTransferring, FileSuccess);
}

void ReciverContinueFileTask::releaseAndFinish()
{
    if (const std::shared_ptr<FileWriteController> writer = getWriter())
        writer->releaseTask(getFileInfo().fileId);
    finish();
}

} // namespace Nearfield
