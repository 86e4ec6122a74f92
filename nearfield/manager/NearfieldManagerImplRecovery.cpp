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

#include <QFileInfo>

namespace Nearfield {

// Tries the channel's own record, then a send resume file, then a receive one, and stops at the
// first that works. True means only that the attempt was accepted; a failure found later reaches
// the host through sendFileFailNotify.
bool NearfieldManagerImpl::recoverTaskByOwnerId(const std::shared_ptr<FileDataImpl> &data, const Device &device)
{
    if (!canStartWork(__PRETTY_FUNCTION__))
        return false;
    NF_LOG(QString());
    if (!data) {
        NF_LOG(QStringLiteral("dataImpl is null"));
        return false;
    }
    // Drawn before posting, and carried both by the tasks started from a resume file and by the
    // failure replies. A resume on the channel draws its own.
    const qint64 taskId = m_seedCreator->createId();
    runInMainThread([taskId, data, device](NearfieldManagerImpl *impl) {
        const std::shared_ptr<ConnectChannel> channel = impl->findChannel(device, true);
        if (!channel || !channel->isConnected()) {
            // The channel may be null here. The reply then carries the device's address with port
            // 0.
            impl->sendFileFailNotify(channel, data, taskId, device, FileNoChannel);
            NF_LOG(QStringLiteral("channel is null"));
            return;
        }
        // Comes before the resume files: a transfer the channel still holds may have one too, and
        // starting from it would run the same file twice.
        if (impl->recoverOnChannel(data, channel)) {
            NF_LOG(QStringLiteral("resume task by device"));
            return;
        }
        const QString ownerId = data->getOwnerId();
        // A miss returns false before a task is made, so trying one direction after the other
        // leaves nothing behind.
        if (impl->recoverFromConfigFile(channel, data, taskId, Keys::Send, true)) {
            NF_LOG(QStringLiteral("resume send task"));
            return;
        }
        if (impl->recoverFromConfigFile(channel, data, taskId, Keys::Receive, false)) {
            NF_LOG(QStringLiteral("resume receive task ownerId = %1").arg(ownerId));
            return;
        }
        // The peer is connected but nothing on this host describes the transfer, hence a result
        // other than the FileNoChannel used above.
        impl->sendFileFailNotify(channel, data, taskId, device, FileBlockOutside);
        NF_LOG(QStringLiteral("no find file task ownerid=%1").arg(ownerId));
    });
    return true;
}

// direction picks the file and isSender the task, so the two must agree: Keys::Send goes with true
// and Keys::Receive with false. True says that the file exists and a task was added, not that its
// content could be used.
bool NearfieldManagerImpl::recoverFromConfigFile(const std::shared_ptr<ConnectChannel> &channel,
                                                 const std::shared_ptr<FileDataImpl> &data, qint64 taskId,
                                                 const QString &direction, bool isSender)
{
    if (!channel || !data)
        return false;
    const QString path = ContinueConfigFile::configPath(getConfigDir(), data->getOwnerId(), direction);
    // isFile() is false for a missing path and for a directory alike.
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
    // Marks the task as a continuation, for both roles, and must be set before the channel gets
    // the task.
    task->setRequestType(FileTask::continueRequestType);
    channel->addTask(task);
    return true;
}

} // namespace Nearfield
