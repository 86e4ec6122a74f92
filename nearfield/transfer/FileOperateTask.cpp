#include "nearfield/transfer/FileOperateTask.h"

#include "nearfield/connection/AdaptDataPackage.h"
#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/core/CodeTables_p.h"
#include "nearfield/core/FileDataImpl_p.h"
#include "nearfield/core/FileTransferReplyImpl_p.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/core/NearfieldObserverCenter_p.h"
#include "nearfield/transfer/FileTask.h"
#include "nearfield/transfer/TaskOperate.h"

namespace Nearfield {

void reportOperatedFile(const std::shared_ptr<ConnectChannel> &channel, const std::shared_ptr<FileDataImpl> &data,
                        bool isSender, TransferFileStatus status, TransferFileResult result, qint64 timeMs)
{
    if (!channel || !data)
        return;
    const std::shared_ptr<NearfieldObserverCenter> observer = channel->getObserverCenter();
    const NearFileInfo record = data->getFileInfo();
    const std::shared_ptr<FileTransferReplyImpl> reply =
        observer ? makeFileReply(*channel, status, result, record, record.taskId, timeMs) : nullptr;
    if (!reply) {
        NF_LOG(QStringLiteral("center or reply is null"));
        return;
    }
    const QString eventData = data->getEventData();
    reply->setEventData(eventData.isEmpty() ? getFileEventData(channel, record) : eventData);
    if (isSender)
        observer->onSendFileStateChange(reply);
    else
        observer->onReciveFileStateChange(reply);
}

FileOperateTask::FileOperateTask(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel, bool isSender,
                                 const std::shared_ptr<FileDataImpl> &data)
    : Task(taskId)
    , m_channel(channel)
    , m_data(data)
    , m_isSender(isSender)
{
    m_answerTimer.setSingleShot(true);
    connect(&m_answerTimer, &QTimer::timeout, this, &FileOperateTask::onAnswerTimeout);
}

FileOperateTask::~FileOperateTask() = default;

std::shared_ptr<FileTask> FileOperateTask::findFileTask() const
{
    const std::shared_ptr<ConnectChannel> channel = getChannel();
    if (m_quitting)
        return m_fileTask.lock();
    if (!channel || !m_data)
        return {};
    return std::dynamic_pointer_cast<FileTask>(channel->findTaskByFildId(m_data->getFileId()));
}

void FileOperateTask::reportForFile(TransferFileStatus status, TransferFileResult result)
{
    reportOperatedFile(getChannel(), m_data, m_isSender, status, result, getTaskTime());
}

void FileOperateTask::start()
{
    const std::shared_ptr<ConnectChannel> channel = getChannel();
    if (!channel || !m_operate || m_ended)
        return;
    m_fileTask = findFileTask();
    m_operate->operate(*this);
    reportForFile(m_operate->getStatus(), FileSuccess);

    if (!m_data || !queueFileRequest(*channel, getTaskId(), m_operate->getOperateCode(), *m_data, m_data->getTimeout(), true)) {
        NF_LOG(QStringLiteral("package is null"));
        handleSendTaskFinish(false);
    }
}

void FileOperateTask::handleSendTaskFinish(bool written)
{
    if (m_ended || !m_operate)
        return;
    const auto sentStatus = m_operate->getSentStatus();
    if (!written) {
        // The host asked for the operation and must learn that the peer never heard of it.
        NF_LOG(QStringLiteral("task send failed"));
        reportForFile(sentStatus, FileNotSent);
        endOperation();
        return;
    }
    m_operate->onRequestWritten(*this);
    reportForFile(sentStatus, FileSuccess);
    NF_LOG(QStringLiteral("task send success"));
    // A peer that has no such file never answers; the wait ends all the same.
    m_answerTimer.start(m_answerTimeoutMs);
}

void FileOperateTask::handleAck(const AckInfo &ack)
{
    if (m_ended || !m_operate)
        return;
    NF_LOG(QStringLiteral("ack code = %1").arg(ack.code));
    m_answerTimer.stop();
    TransferFileResult result = FileSuccess;
    if (ack.code == 1) {
        // A refusal is never a success, whatever error it carries.
        result = TransferFileResult(ackCodeToResult(ack.error));
        if (result == FileSuccess)
            result = FileResultUnset;
    } else if (ack.code == 3) {
        result = FileUnknownAck;
    } else {
        // Only an answer that agreed may act: a refusal carries the requester's own record,
        // which would pass every check.
        result = m_operate->reciveAck(*this, ack);
    }
    NF_LOG(QStringLiteral("operate task result = %1").arg(int(result)));
    reportForFile(FileTransferring, result);
    endOperation();
}

void FileOperateTask::onAnswerTimeout()
{
    if (m_ended || !m_operate)
        return;
    NF_LOG(QStringLiteral("no answer within %1 ms, taskId = %2").arg(m_answerTimeoutMs).arg(getTaskId()));
    reportForFile(m_operate->getSentStatus(), FileNotSent);
    endOperation();
}

void FileOperateTask::endOperation()
{
    if (m_ended)
        return;
    m_operate->onOperationEnd(*this);
    if (m_operate->cancelledFile())
        reportForFile(FileFailed, FileCancelled);
    finish();
}

void FileOperateTask::quit()
{
    // The channel has ended: no answer can come. The host hears so now, as after a time-out;
    // a cancel still ends its file here.
    if (m_ended || !m_operate)
        return;
    m_quitting = true;
    m_answerTimer.stop();
    reportForFile(m_operate->getSentStatus(), FileNotSent);
    endOperation();
}

void FileOperateTask::finish()
{
    if (m_ended)
        return;
    m_ended = true;
    m_answerTimer.stop();
    Task::finish();
}

} // namespace Nearfield
