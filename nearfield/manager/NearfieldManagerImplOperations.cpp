// The manager's operations on a file by its owner id: pause, resume and cancel on the channel
// that carries it, resuming it there for a recovery, and removing what a transfer no channel
// knows left on disk.

#include "nearfield/manager/NearfieldManagerImpl.h"

#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/core/FileDataImpl_p.h"
#include "nearfield/core/NearfieldKeys_p.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/core/SeedCreator_p.h"
#include "nearfield/transfer/ContinueConfigFile.h"
#include "nearfield/transfer/FileInfoProcess.h"
#include "nearfield/transfer/FileOperateTask.h"
#include "nearfield/transfer/FileOperations.h"
#include "nearfield/transfer/RecoveryRights.h"
#include "nearfield/transfer/TaskOperate.h"

#include <QFile>

namespace Nearfield {

namespace {

// Puts the record found into the host's data (the host sees it) and adds the operation's task.
void addOperateTask(const std::shared_ptr<ConnectChannel> &channel, const std::shared_ptr<FileDataImpl> &data,
                    const NearFileInfo &record, bool isSender, qint64 taskId,
                    const std::shared_ptr<TaskOperate> &operate, int answerTimeoutMs)
{
    data->setFileInfo(record);
    const auto task = std::make_shared<FileOperateTask>(taskId, channel, isSender, data);
    task->setTaskOperate(operate);
    task->setAnswerTimeoutMs(answerTimeoutMs);
    channel->addTask(task);
}

} // namespace

// The result only says whether the request was handed to the main thread. Whether the owner id was
// found is known later, and only the missing handler learns of it. When this returns false, that
// handler has not run and will not.
bool NearfieldManagerImpl::postOperate(const char *function, const std::shared_ptr<FileDataImpl> &data,
                                       AdaptType operation, const OwnerIdMissing &missing)
{
    if (!canStartWork(function))
        return false;
    if (!data) {
        NF_LOG(QStringLiteral("data is null"));
        return false;
    }
    runInMainThread([data, operation, missing](NearfieldManagerImpl *impl) {
        // A false here covers more than an unknown id: operateTaskByOwnerId also returns it
        // without a seed creator or when the operation has no task operate.
        if (!impl->operateTaskByOwnerId(data, operation))
            missing(impl, data->getOwnerId());
    });
    return true;
}

// An id that no channel knows ends in a log line; the host gets no reply for it, unlike a failed
// recovery.
void NearfieldManagerImpl::pauseTaskByOwnerId(const std::shared_ptr<FileDataImpl> &data)
{
    postOperate(__PRETTY_FUNCTION__, data, AdaptType::StreamPause, [](NearfieldManagerImpl *, const QString &ownerId) {
        NF_LOG(QStringLiteral("pause task faild, no find ownerid = %1").arg(ownerId));
    });
}

// Looks at live channels only. A transfer that exists just as a resume file is picked up by
// recoverTaskByOwnerId, not here.
void NearfieldManagerImpl::resumeTaskByOwnerId(const std::shared_ptr<FileDataImpl> &data)
{
    postOperate(__PRETTY_FUNCTION__, data, AdaptType::StreamContinue, [](NearfieldManagerImpl *, const QString &ownerId) {
        NF_LOG(QStringLiteral("resume task faild, no find ownerid = %1").arg(ownerId));
    });
}

void NearfieldManagerImpl::cancelTaskByOwnerId(const std::shared_ptr<FileDataImpl> &data)
{
    postOperate(__PRETTY_FUNCTION__, data, AdaptType::StreamCancel, [](NearfieldManagerImpl *impl, const QString &ownerId) {
        NF_LOG(QStringLiteral("cancel task faild, no find in memory ownerid = %1").arg(ownerId));
        // Not reached when several channels know the id: operateTaskByOwnerId answers that case
        // itself and returns true, so the files on disk stay.
        impl->cancelCachedTask(ownerId);
    });
}

// Walks the whole map instead of stopping at the first match, because callers must tell one
// channel from several: none means look elsewhere, one means act, two or more means the id is
// ambiguous.
QList<std::shared_ptr<ConnectChannel>> NearfieldManagerImpl::channelsKnowing(const QString &ownerId) const
{
    QList<std::shared_ptr<ConnectChannel>> known;
    for (const std::shared_ptr<ConnectChannel> &channel : m_channelMap) {
        NearFileInfo record;
        if (channel && channel->findFileInfoByOwnerId(ownerId, &record))
            known.append(channel);
    }
    return known;
}

// True means the request was dealt with, not that it succeeded: either a task was added or a
// refusal was reported. False means nothing was done or reported, which leaves the caller to fall
// back, as a cancel does with the files on disk.
bool NearfieldManagerImpl::operateTaskByOwnerId(const std::shared_ptr<FileDataImpl> &data, AdaptType operation)
{
    if (!data || !m_seedCreator)
        return false;
    // Drawn before the outcome is known, since the task and the refusal reply both carry it. An id
    // is simply spent when no channel knows the owner.
    const qint64 taskId = m_seedCreator->createId();
    const QString ownerId = data->getOwnerId();
    const QList<std::shared_ptr<ConnectChannel>> known = channelsKnowing(ownerId);
    if (known.isEmpty())
        return false;
    NearFileInfo record;
    bool isSender = false;
    const std::shared_ptr<ConnectChannel> &channel = known.constFirst();
    // Second lookup on purpose: channelsKnowing drops the records it finds, and here the record
    // and the side of the transfer are needed. The side comes from the channel, not from what the
    // host set in data.
    channel->findFileInfoByOwnerId(ownerId, &record, &isSender);
    // Made before the ambiguity check because the refusal below reports this object's status.
    const std::shared_ptr<TaskOperate> operate = FileOperations::makeTaskOperate(operation, isSender);
    if (!operate) {
        NF_LOG(QStringLiteral("task Operate is null"));
        return false;
    }
    if (known.size() > 1) {
        // Which one the host meant, nothing here can tell: a peer may have taken its id.
        NF_LOG(QStringLiteral("owner id known to %1 connections, operation refused, ownerId = %2")
                   .arg(known.size())
                   .arg(ownerId));
        // No single peer can be named, so channel and device are empty and the reply carries port
        // 0. The data still holds the host's own file info, as addOperateTask has not run.
        notifyFileState(nullptr, data, taskId, Device{}, operate->getStatus(), FileNotSent);
        return true;
    }
    addOperateTask(channel, data, record, isSender, taskId, operate, m_limits.operateAnswerTimeoutMs);
    return true;
}

// Removes the resume file, and for a receive also the partly received file it names. The send
// record is tried first; the receive record is looked for only when no send record exists.
void NearfieldManagerImpl::cancelCachedTask(const QString &ownerId)
{
    // Counted again because operateTaskByOwnerId can return false before it gets to its own count.
    if (channelsKnowing(ownerId).size() > 1) {
        NF_LOG(QStringLiteral("owner id known to several connections, nothing deleted, ownerId = %1").arg(ownerId));
        return;
    }
    const QString configDir = getConfigDir();
    bool isReceiver = false;
    QString path = ContinueConfigFile::configPath(configDir, ownerId, Keys::Send);
    if (path.isEmpty())
        return;
    if (!QFile::exists(path)) {
        path = ContinueConfigFile::configPath(configDir, ownerId, Keys::Receive);
        isReceiver = true;
        // Also covers an empty receive path, for which QFile::exists returns false.
        if (!QFile::exists(path))
            return;
    }
    if (!m_fileInfoProcess)
        return;
    const QString downloads = getDefaultDownloadDir();
    // The record is read before its file is deleted, since it alone tells where the received data
    // lies. The handler captures copies only, so it needs neither the manager nor an unchanged
    // download path when it runs.
    m_fileInfoProcess->getConfigFile(path, [path, isReceiver, downloads](const NearFileInfo &record,
                                                                         TransferFileResult result) {
        NF_LOG(QStringLiteral("delete config file = %1, isreceiver = %2").arg(path).arg(isReceiver ? 1 : 0));
        // Done whatever the result of the read, so an unreadable record goes too. A failed removal
        // is logged and does not stop the steps after it.
        if (!QFile::remove(path))
            NF_LOG(QStringLiteral("remove config failed, filepath = %1").arg(path));
        // Only what this side received; the source of a send is the host's own file.
        if (!isReceiver || result != FileSuccess || record.filePath.isEmpty() || !QFile::exists(record.filePath))
            return;
        // A record is no reason to delete a file outside the download directory.
        if (!isPathInside(record.filePath, downloads)) {
            // With downloads in /data/dl, a record naming /data/other/a.bin ends here: the resume
            // file is already gone, the named file stays.
            NF_LOG(QStringLiteral("cache file outside the download directory kept, filepath = %1").arg(record.filePath));
            return;
        }
        NF_LOG(QStringLiteral("delete cache file = %1").arg(record.filePath));
        if (!QFile::remove(record.filePath))
            NF_LOG(QStringLiteral("remove file failed, filepath = %1").arg(record.filePath));
    });
}

// Asks only the given channel. If the id is known to another one, this returns false and
// recoverTaskByOwnerId goes on to the resume files.
bool NearfieldManagerImpl::recoverOnChannel(const std::shared_ptr<FileDataImpl> &data,
                                            const std::shared_ptr<ConnectChannel> &channel)
{
    if (!data || !channel || !m_seedCreator)
        return false;
    NearFileInfo record;
    bool isSender = false;
    if (!channel->findFileInfoByOwnerId(data->getOwnerId(), &record, &isSender))
        return false;
    // The task gets an id of its own, not the one recoverTaskByOwnerId drew, which serves the
    // failure replies and the resume file tasks.
    addOperateTask(channel, data, record, isSender, m_seedCreator->createId(),
                   FileOperations::makeTaskOperate(AdaptType::StreamContinue, isSender), m_limits.operateAnswerTimeoutMs);
    return true;
}

} // namespace Nearfield
