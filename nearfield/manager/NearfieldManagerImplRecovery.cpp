// Recovery of a file transfer by its owner id, from the channel or from a resume file.

#include "nearfield/manager/NearfieldManagerImpl.h"

#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/core/FileDataImpl_p.h"
#include "nearfield/core/NearfieldKeys_p.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/core/SeedCreator_p.h"
#include "nearfield/transfer/ContinueConfigFile.h"
#include "nearfield/transfer/ReciverContinueFileTask.h"
#include "nearfield/transfer/SenderRecoverFileTask.h"
#include "nearfield/transfer/TransferOwners.h"

#include <QFileInfo>

namespace Nearfield {

// True means the recovery was posted. The posted part tries the live record, then a send file,
// then a receive file, and ends in either one added task or one failure reply.
bool NearfieldManagerImpl::recoverTaskByOwnerId(const std::shared_ptr<FileDataImpl> &data, const Device &device)
{
    if (!canStartWork(__PRETTY_FUNCTION__))
        return false;
    NF_LOG(QString());
    if (!data) {
        NF_LOG(QStringLiteral("dataImpl is null"));
        return false;
    }
    const qint64 taskId = m_seedCreator->createId();
    runInMainThread([taskId, data, device](NearfieldManagerImpl *impl) {
        // Listed ports are tried first, then any channel with the same address. A device listing
        // port 5000 is thus still found through a channel filed under port 6000.
        const std::shared_ptr<ConnectChannel> channel = impl->findChannel(device, true);
        if (!channel || !channel->isConnected()) {
            // The channel may be null here; the reply then takes the device's address with port 0.
            impl->sendFileFailNotify(channel, data, taskId, device, FileNoChannel);
            NF_LOG(QStringLiteral("channel is null"));
            return;
        }
        // Must come before any attempt below: recoverOnChannel sees one channel only and could not
        // notice that a second one knows the id.
        if (impl->channelsKnowing(data->getOwnerId()).size() > 1) {
            // A peer may have taken the owner id: which transfer is meant, nothing here can tell.
            impl->sendFileFailNotify(channel, data, taskId, device, FileNotSent);
            NF_LOG(QStringLiteral("owner id known to several connections, ownerId = %1").arg(data->getOwnerId()));
            return;
        }
        // A record held by the channel wins over a resume file, so a file left on disk does not
        // start a second task for a transfer the channel still knows.
        if (impl->recoverOnChannel(data, channel)) {
            NF_LOG(QStringLiteral("resume task by device"));
            return;
        }
        const QString ownerId = data->getOwnerId();
        // Direction and flag must agree: the key selects the file, the flag selects the task class
        // that will work from it.
        if (impl->recoverFromConfigFile(channel, data, taskId, Keys::Send, true)) {
            NF_LOG(QStringLiteral("resume send task"));
            return;
        }
        if (impl->recoverFromConfigFile(channel, data, taskId, Keys::Receive, false)) {
            NF_LOG(QStringLiteral("resume receive task ownerId = %1").arg(ownerId));
            return;
        }
        impl->sendFileFailNotify(channel, data, taskId, device, FileBlockOutside);
        NF_LOG(QStringLiteral("no find file task ownerid=%1").arg(ownerId));
    });
    return true;
}

// Only the presence of the file is checked. The task receives the path, not the content, so true
// means a task was added and says nothing about whether the record can be read.
bool NearfieldManagerImpl::recoverFromConfigFile(const std::shared_ptr<ConnectChannel> &channel,
                                                 const std::shared_ptr<FileDataImpl> &data, qint64 taskId,
                                                 const QString &direction, bool isSender)
{
    if (!channel || !data)
        return false;
    const QString path = ContinueConfigFile::configPath(getConfigDir(), data->getOwnerId(), direction);
    if (path.isEmpty() || !QFileInfo(path).isFile())
        return false;
    std::shared_ptr<FileTask> task;
    if (isSender) {
        auto sender = std::make_shared<SenderRecoverFileTask>(path, channel, taskId, m_fileInfoProcess, data);
        sender->setAnswerTimeoutMs(m_limits.continueAnswerTimeoutMs);
        task = sender;
    } else {
        auto receiver = std::make_shared<ReciverContinueFileTask>(path, channel, taskId, m_fileInfoProcess, data);
        receiver->setAnswerTimeoutMs(m_limits.continueAnswerTimeoutMs);
        task = receiver;
    }
    // Timeout and request type are set before addTask, so the channel is never handed a task that
    // is not yet marked as a continuation.
    task->setRequestType(FileTask::continueRequestType);
    channel->addTask(task);
    return true;
}

// Builds a new object instead of adjusting the old one. channelServices passes on whichever is
// current, so channels started afterwards get the one with the new limits.
void NearfieldManagerImpl::makeTransferOwners()
{
    m_transferOwners =
        std::make_shared<TransferOwners>(m_limits.maxUnwrittenDownloadsPerPeer, m_limits.unwrittenDownloadLifetimeMs);
    // The manager holds the object that stores this handler; a strong pointer in it would form a
    // cycle and keep both alive for good.
    const std::weak_ptr<NearfieldManagerImpl> weakSelf = weak_from_this();
    m_transferOwners->setLiveHolders([weakSelf](const QString &ownerId) {
        QStringList peers;
        if (const std::shared_ptr<NearfieldManagerImpl> self = weakSelf.lock()) {
            // One entry per channel, so an address appears twice when two of its connections know
            // the id. The list is empty once the manager is gone.
            for (const std::shared_ptr<ConnectChannel> &channel : self->channelsKnowing(ownerId))
                peers.append(channel->getPeerIp());
        }
        return peers;
    });
}

// Skipped, not postponed, while the map holds any channel, even one that is not connected yet.
void NearfieldManagerImpl::sweepUnwrittenDownloads()
{
    // With a connection open, an empty file may be a download that waits for its first block.
    if (!m_channelMap.isEmpty())
        return;
    TransferOwners::sweepNeverWritten(m_fileInfoProcess, getConfigDir());
}

} // namespace Nearfield
