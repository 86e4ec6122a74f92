#include "nearfield/transfer/TaskOperate.h"

#include "nearfield/core/FileDataImpl_p.h"
#include "nearfield/core/FileHelpers_p.h"
#include "nearfield/core/NearfieldJson_p.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/transfer/FileOperateTask.h"
#include "nearfield/transfer/FileTask.h"
#include "nearfield/transfer/RecoveryRights.h"
#include "nearfield/transfer/SenderFileTask.h"

namespace Nearfield {

namespace {

// The local action on the channel's task of the file; false when there is none.
bool applyToFile(FileOperateTask &task, void (Task::*action)())
{
    const std::shared_ptr<FileTask> fileTask = task.findFileTask();
    if (!fileTask)
        return false;
    ((*fileTask).*action)();
    return true;
}

} // namespace

TaskOperate::TaskOperate(const FileOperationKind &kind)
    : m_kind(&kind)
{
}

TaskOperate::~TaskOperate() = default;

void TaskOperate::operate(FileOperateTask &) {}

TransferFileResult TaskOperate::reciveAck(FileOperateTask &, const AckInfo &)
{
    return FileSuccess;
}

void TaskOperate::onRequestWritten(FileOperateTask &) {}

void TaskOperate::onOperationEnd(FileOperateTask &) {}

FileTaskCallOperate::FileTaskCallOperate(const FileOperationKind &kind, Action action)
    : TaskOperate(kind)
    , m_action(action)
{
}

void FileTaskCallOperate::operate(FileOperateTask &task)
{
    m_cancelled = applyToFile(task, m_action) && m_action == &Task::cancel;
}

SenderResumeTaskOperate::SenderResumeTaskOperate(const FileOperationKind &kind)
    : TaskOperate(kind)
{
}

void SenderResumeTaskOperate::operate(FileOperateTask &task)
{
    // A file still waiting for its turn has nothing at the peer to resume from: it takes its
    // turn again here, and the peer's answer, if any, finds it under way.
    const auto sender = std::dynamic_pointer_cast<SenderFileTask>(task.findFileTask());
    if (sender && sender->isWaitingForPlace())
        sender->resume();
}

TransferFileResult SenderResumeTaskOperate::reciveAck(FileOperateTask &task, const AckInfo &ack)
{
    const std::shared_ptr<FileDataImpl> data = task.getData();
    if (!data) {
        NF_LOG(QStringLiteral("operate is null"));
        return FileComponentMissing;
    }
    NearFileInfo answer;
    if (!parseFileInfoJson(ack.msg.toUtf8(), &answer)) {
        NF_LOG(QStringLiteral("parse failed"));
        return FilePeerInfoUnreadable;
    }
    const NearFileInfo own = data->getFileInfo();
    if (!isSameFile(own, answer)) {
        NF_LOG(QStringLiteral("check file info error"));
        return FileBlockOutside;
    }
    const std::shared_ptr<FileTask> fileTask = task.findFileTask();
    if (!fileTask) {
        NF_LOG(QStringLiteral("task is null"));
        return FileComponentMissing;
    }
    if (!isOffsetInFile(answer.fileOffset, own.fileLength)) {
        NF_LOG(QStringLiteral("offset outside the file, offset = %1, length = %2")
                   .arg(answer.fileOffset)
                   .arg(own.fileLength));
        fileTask->finishWithResult(FileBlockOutside);
        return FileBlockOutside;
    }
    fileTask->resumeFrom(answer.fileOffset);
    return FileSuccess;
}

SenderCancelTaskOperate::SenderCancelTaskOperate(const FileOperationKind &kind)
    : TaskOperate(kind)
{
}

void SenderCancelTaskOperate::operate(FileOperateTask &task)
{
    applyToFile(task, &Task::pause);
}

TransferFileResult SenderCancelTaskOperate::reciveAck(FileOperateTask &task, const AckInfo &)
{
    NF_LOG(QString());
    if (task.findFileTask()) {
        cancelFile(task);
        return FileSuccess;
    }
    // Cancelled already when the request left: the answer only confirms it.
    if (m_cancelled)
        return FileSuccess;
    NF_LOG(QStringLiteral("file task is null"));
    return FileComponentMissing;
}

void SenderCancelTaskOperate::onRequestWritten(FileOperateTask &task)
{
    cancelFile(task);
}

void SenderCancelTaskOperate::onOperationEnd(FileOperateTask &task)
{
    cancelFile(task);
}

void SenderCancelTaskOperate::cancelFile(FileOperateTask &task)
{
    if (applyToFile(task, &Task::cancel))
        m_cancelled = true;
}

} // namespace Nearfield
