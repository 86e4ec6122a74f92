#include "nearfield/transfer/ChannelFileControllers.h"
#include "nearfield/transfer/SenderBlockTask.h"

#include "nearfield/transfer/BlockSendSpeedStrategyBase.h"

#include "nearfield/connection/BlockAdaptDataPackage.h"
#include "nearfield/connection/CancelFlag.h"
#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/connection/NearfieldProtocol.h"
#include "nearfield/core/CodeTables_p.h"
#include "nearfield/core/FileDataImpl_p.h"
#include "nearfield/core/FileTransferReplyImpl_p.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/core/NearfieldObserverCenter_p.h"
#include "nearfield/core/ProgressThrottle_p.h"
#include "nearfield/transfer/FileTask.h"
#include "nearfield/transfer/FileTransferController.h"

namespace Nearfield {

SenderBlockTask::SenderBlockTask(const std::shared_ptr<ConnectChannel> &channel, qint64 taskId,
                                 const std::shared_ptr<FileTask> &fileTask, const QByteArray &bytes,
                                 const NearFileInfo &blockInfo)
    : Task(taskId)
    , m_channel(channel)
    , m_fileTask(fileTask)
    , m_blockInfo(blockInfo)
    , m_bytes(bytes)
    , m_size(bytes.size())
    , m_cancelFlag(std::make_shared<CancelFlag>())
{
}

SenderBlockTask::~SenderBlockTask() = default;

void SenderBlockTask::start()
{
    const std::shared_ptr<ConnectChannel> channel = m_channel.lock();
    if (!channel || m_finished)
        return;
    const std::shared_ptr<BlockAdaptDataPackage> adapt = NearObjectManager::instance()->getFree<BlockAdaptDataPackage>();
    if (!adapt) {
        // Never sent counts as not written, so the block frees its place and fails its file.
        NF_LOG(QStringLiteral("block package is null, taskId = %1").arg(getTaskId()));
        handleSendTaskFinish(false);
        return;
    }
    adapt->setAdaptType(AdaptType::StreamBlock);
    adapt->setTaskId(getTaskId());
    adapt->setTimeout(blockTimeoutMs);
    // A file the host asked to send enciphered has its content enciphered too.
    const std::shared_ptr<FileDataImpl> data = m_fileTask ? m_fileTask->getData() : nullptr;
    adapt->setEncrypt(data && data->getEncrypt());
    NearFileInfo header;
    header.fileId = m_blockInfo.fileId;
    header.ownerId = m_blockInfo.ownerId;
    header.fileOffset = m_blockInfo.fileOffset;
    adapt->setFileInfo(header);
    adapt->setPriority(SendPriority::Block);
    adapt->setData(m_bytes);
    adapt->setCancelFlag(m_cancelFlag);
    channel->addtoQueue(qint32(ProtocolType::Common), adapt);
}

void SenderBlockTask::handleSendTaskFinish(bool written)
{
    if (m_finished)
        return;
    tellWritten(written);
    if (written) {
        // On the wire now. A peer that paused or cancelled the file drops it unanswered, and
        // the task then waits until the connection ends: it must not keep the block meanwhile.
        m_bytes = QByteArray();
        return;
    }
    NF_LOG(QStringLiteral("block not written, taskId = %1, fileId = %2, offset = %3")
               .arg(getTaskId())
               .arg(m_blockInfo.fileId)
               .arg(m_blockInfo.fileOffset));
    // The peer would otherwise take the file with this block missing.
    if (m_fileTask)
        m_fileTask->finishWithResult(FileNotSent);
    finish();
}

void SenderBlockTask::handleAck(const AckInfo &ack)
{
    if (m_finished)
        return;
    if (m_strategy)
        m_strategy->onRespondAck(getTaskId());
    Q_EMIT respondAck(getTaskId());
    // The peer refused the block (a download it never accepted, or a failed write): the
    // rest of the file would go to nobody.
    if (ack.code == 1 && m_fileTask) {
        NF_LOG(QStringLiteral("block refused, taskId = %1, error = %2").arg(getTaskId()).arg(ack.error));
        m_fileTask->blockRefused(TransferFileResult(ackCodeToResult(ack.error)));
        finish();
        return;
    }
    if (m_fileTask) {
        // Progress counts the acknowledged block in full.
        NearFileInfo reached = m_blockInfo;
        reached.fileOffset += m_size;
        if (needNotifyProgress(reached, m_fileTask.get()))
            reportForOwner(FileProgress, FileSuccess);
    }
    finish();
}

void SenderBlockTask::cancel()
{
    if (m_finished)
        return;
    m_cancelFlag->set();
    tellWritten(false);
    finish();
}

void SenderBlockTask::tellWritten(bool written)
{
    if (m_strategy)
        m_strategy->onSendBlockTask(getTaskId(), written);
    Q_EMIT sendBlockTask(getTaskId(), written);
}

void SenderBlockTask::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    m_bytes.clear();
    Task::finish();
}

void SenderBlockTask::reportForOwner(TransferFileStatus status, TransferFileResult result)
{
    const std::shared_ptr<ConnectChannel> channel = m_channel.lock();
    if (!channel || !m_fileTask)
        return;
    const std::shared_ptr<FileTransferController> reader = fileTransferControllerOf(channel);
    const std::shared_ptr<NearfieldObserverCenter> observer = channel->getObserverCenter();
    NearFileInfo current;
    if (!reader || !observer || !reader->findFileInfoByFileId(m_blockInfo.fileId, &current) || current.pauseFlag == 1)
        return;
    const std::shared_ptr<FileTransferReplyImpl> reply =
        makeFileReply(*channel, status, result, current, m_fileTask->getTaskId(), getTaskTime());
    if (!reply)
        return;
    reply->setEventData(getFileEventData(channel, current));
    observer->onSendFileStateChange(reply);
}

} // namespace Nearfield
