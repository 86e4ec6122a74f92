#include "nearfield/transfer/FileAckTask.h"

#include "nearfield/connection/AdaptDataPackage.h"
#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/core/CodeTables_p.h"
#include "nearfield/core/FileDataImpl_p.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldJson_p.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/transfer/FileOperateTask.h"
#include "nearfield/transfer/FileTask.h"

namespace Nearfield {

FileAckTask::FileAckTask(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel,
                         const std::shared_ptr<FileDataImpl> &data, AdaptType operateCode,
                         const OperateCallback &callback)
    : Task(taskId)
    , m_channel(channel)
    , m_callback(callback)
    , m_operateCode(operateCode)
    , m_data(data)
{
}

FileAckTask::~FileAckTask() = default;

void FileAckTask::start()
{
    if (const std::shared_ptr<ConnectChannel> channel = getChannel()) {
        NearFileInfo found;
        if (m_data)
            channel->findFileInfoByFildId(m_data->getFileId(), &found, &m_isSender);
    }
    operateTask();
    finish();
}

bool FileAckTask::operateTask()
{
    const std::shared_ptr<ConnectChannel> channel = getChannel();
    if (!channel || !m_data) {
        NF_LOG(QStringLiteral("object is null"));
        return false;
    }
    // The answer carries the record as the request had it (with the receiver's offset put in).
    const NearFileInfo record = m_data->getFileInfo();
    qint32 code = 1;
    TransferFileResult result = FileSuccess;
    if (m_callback) {
        const std::shared_ptr<Task> fileTask = channel->findTaskByFildId(record.fileId);
        if (!fileTask) {
            NF_LOG(QStringLiteral("no find file task by fileId=%1").arg(record.fileId));
            return false;
        }
        m_data->setTaskId(fileTask->getTaskId());
        m_callback(fileTask, m_data, m_isSender, &code, &result);
    }
    // The refusal's own reason, so that the requester reports what happened here.
    const qint32 error = code == 1 ? (result != FileSuccess ? resultToAckCode(result) : AckGenericError) : AckSuccess;
    if (!queueFileAnswer(*channel, getTaskId(), m_operateCode, code, error, &record))
        return false;

    const auto sentStatus = TransferFileStatus(operateTypeToStatus(qint32(m_operateCode)));
    reportOperatedFile(channel, m_data, m_isSender, sentStatus, result, getTaskTime());
    // The peer has cancelled the file: the host's last report of it says so.
    if (m_operateCode == AdaptType::StreamCancel && code != 1)
        reportOperatedFile(channel, m_data, m_isSender, FileFailed, FileCancelledByPeer, getTaskTime());
    return true;
}

FileResumeAckTask::FileResumeAckTask(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel,
                                     const std::shared_ptr<FileDataImpl> &data, const OperateCallback &callback)
    : FileAckTask(taskId, channel, data, AdaptType::StreamContinue, callback)
{
}

FileResumeAckTask::~FileResumeAckTask() = default;

bool FileResumeAckTask::operateTask()
{
    const std::shared_ptr<ConnectChannel> channel = getChannel();
    if (!channel) {
        NF_LOG(QStringLiteral("channel is null"));
        return false;
    }
    const std::shared_ptr<FileDataImpl> data = getData();
    NearFileInfo found;
    if (!data || !channel->findFileInfoByFildId(data->getFileId(), &found))
        return false;
    return FileAckTask::operateTask();
}

} // namespace Nearfield
