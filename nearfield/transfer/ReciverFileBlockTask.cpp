#include "nearfield/transfer/ChannelFileControllers.h"
#include "nearfield/transfer/ReciverFileBlockTask.h"

#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/core/FileTransferReplyImpl_p.h"
#include "nearfield/core/NearfieldKeys_p.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/core/NearfieldObserverCenter_p.h"
#include "nearfield/core/ProgressThrottle_p.h"
#include "nearfield/transfer/FileWriteController.h"
#include "nearfield/transfer/ReciverFileTask.h"

namespace Nearfield {

ReciverFileBlockTask::ReciverFileBlockTask(const std::shared_ptr<ConnectChannel> &channel, qint64 taskId,
                                           const std::shared_ptr<ReciverFileTask> &owner, const QByteArray &bytes,
                                           const NearFileInfo &blockInfo)
    : Task(taskId)
    , m_channel(channel)
    , m_owner(owner)
    , m_bytes(bytes)
    , m_blockInfo(blockInfo)
{
}

ReciverFileBlockTask::~ReciverFileBlockTask() = default;

void ReciverFileBlockTask::refuseBlock(const std::shared_ptr<ConnectChannel> &channel, qint64 taskId,
                                       TransferFileResult result)
{
    if (channel)
        queueReceiverAnswer(*channel, AdaptType::Message, taskId, 1, result);
}

void ReciverFileBlockTask::start()
{
    const std::shared_ptr<ConnectChannel> channel = m_channel.lock();
    if (!channel || m_finished)
        return;
    const QString &fileId = m_blockInfo.fileId;
    const std::shared_ptr<FileWriteController> writer = fileWriteControllerOf(channel);
    // Paused or cancelled here: dropped without a word, so that nothing overtakes the operate
    // request that tells the sender.
    if (writer && writer->dropsBlocksOf(fileId)) {
        NF_LOG(QStringLiteral("don't find file task, may be cancel, fileId = %1").arg(fileId));
        finish();
        return;
    }
    if (!writer || !m_owner || m_owner->hasEnded() || !writer->findFileInfoByFileId(fileId, nullptr)) {
        NF_LOG(QStringLiteral("block for no download, taskId = %1, fileId = %2").arg(getTaskId()).arg(fileId));
        refuseBlock(channel, getTaskId(), FileWriteFailed);
        finish();
        return;
    }
    m_acknowledges = channel->getHostVersion() > 1;
    m_waitingParts = 1;
    // Acknowledged before the write, so the window paces the network; once blocks pile up
    // for the disk, only after it, so the disk paces the sender.
    if (m_acknowledges && !writer->needsAckAfterWrite(fileId))
        sendBlockAck(channel);
    const std::weak_ptr<ReciverFileBlockTask> self = weak_from_this();
    writer->writeFileBlock(fileId, m_blockInfo.fileOffset, m_bytes,
                           [self](TransferFileResult result, const NearFileInfo &record) {
                               if (const std::shared_ptr<ReciverFileBlockTask> task = self.lock())
                                   task->onWriteFinish(result, record);
                           });
    m_bytes.clear();
}

void ReciverFileBlockTask::sendBlockAck(const std::shared_ptr<ConnectChannel> &channel)
{
    m_ackQueued = true;
    if (!queueReceiverAnswer(*channel, AdaptType::Message, getTaskId(), 0, FileSuccess))
        return;
    m_ackPending = true;
    ++m_waitingParts;
}

void ReciverFileBlockTask::handleSendTaskFinish(bool)
{
    if (!m_ackPending || m_finished)
        return;
    m_ackPending = false;
    partDone();
}

void ReciverFileBlockTask::onWriteFinish(TransferFileResult result, const NearFileInfo &record)
{
    if (m_finished)
        return;
    const std::shared_ptr<ConnectChannel> channel = m_channel.lock();
    const std::shared_ptr<FileWriteController> writer = fileWriteControllerOf(channel);
    const bool ownerRuns = writer && m_owner && !m_owner->hasEnded()
                           && writer->findFileInfoByFileId(m_blockInfo.fileId, nullptr);
    if (result == FileCancelled) {
        // Paused or cancelled while the block waited: no answer.
    } else if (result != FileSuccess) {
        if (channel && m_acknowledges && !m_ackQueued)
            refuseBlock(channel, getTaskId(), result);
        // A hole in the file would otherwise pass the partial digest.
        if (ownerRuns)
            m_owner->failDownload(result);
    } else {
        if (channel && m_acknowledges && !m_ackQueued)
            sendBlockAck(channel);
        if (ownerRuns) {
            m_owner->setFileOffset(record.fileOffset);
            if (record.pauseFlag == 0 && needNotifyProgress(record, m_owner.get(), writer->progressPrecision()))
                reportForOwner(FileProgress, FileSuccess, record);
            if (record.fileOffset >= record.fileLength) {
                m_owner->setFilePath(record.filePath);
                reportForOwner(FileFinished, FileSuccess, record);
                m_owner->sendFileAck(FileSuccess);
                writer->removeTask(m_blockInfo.fileId);
            }
        }
    }
    partDone();
}

void ReciverFileBlockTask::reportForOwner(TransferFileStatus status, TransferFileResult result,
                                          const NearFileInfo &record)
{
    const std::shared_ptr<ConnectChannel> channel = m_channel.lock();
    if (!channel || !m_owner)
        return;
    const std::shared_ptr<NearfieldObserverCenter> observer = channel->getObserverCenter();
    if (!observer)
        return;
    const std::shared_ptr<FileTransferReplyImpl> reply =
        makeFileReply(*channel, status, result, record, m_owner->getTaskId(), getTaskTime());
    if (!reply)
        return;
    // The channel's task of the file is the owner, which ran when this was called.
    QString eventData = m_owner->getEventData();
    if (eventData.isEmpty())
        eventData = record.associateDatas.value(Keys::EventData);
    reply->setEventData(eventData);
    observer->onReciveFileStateChange(reply);
}

void ReciverFileBlockTask::partDone()
{
    if (--m_waitingParts <= 0)
        finish();
}

void ReciverFileBlockTask::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    m_bytes.clear();
    Task::finish();
}

} // namespace Nearfield
