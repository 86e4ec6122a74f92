#include "nearfield/transfer/FileTask.h"

#include "nearfield/connection/AdaptDataPackage.h"
#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/core/AckInfo_p.h"
#include "nearfield/core/FileDataImpl_p.h"
#include "nearfield/core/FileTransferReplyImpl_p.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/core/NearfieldJson_p.h"
#include "nearfield/core/NearfieldKeys_p.h"
#include "nearfield/core/NearfieldObserverCenter_p.h"
#include "nearfield/transfer/RecoveryRights.h"

namespace Nearfield {

FileTask::FileTask(const std::shared_ptr<ConnectChannel> &channel, qint64 taskId,
                   const std::shared_ptr<FileDataImpl> &data, bool isSender)
    : Task(taskId)
    , m_channel(channel)
    , m_data(data)
    , m_isSender(isSender)
{
    // Kept in the record too, so that the resume file carries it across a restart.
    if (m_data)
        m_data->addAssociateData(Keys::EventData, m_data->getEventData());
    // So is the peer: only it may continue the transfer from the resume file. The devices of
    // one send share the data, and so the record lists each of them.
    if (m_data && channel) {
        NearFileInfo record = m_data->getFileInfo();
        addRecordPeer(record, channel->getPeerIp());
        m_data->setFileInfo(record);
    }
}

FileTask::~FileTask() = default;

NearFileInfo FileTask::getFileInfo() const
{
    return m_data ? m_data->getFileInfo() : NearFileInfo();
}

QString FileTask::getEventData() const
{
    return m_data ? m_data->getEventData() : QString();
}

void FileTask::setEventData(const QString &eventData)
{
    if (m_data)
        m_data->setEventData(eventData);
}

void FileTask::setFileId(const QString &fileId)
{
    if (m_data)
        m_data->setFileId(fileId);
}

void FileTask::setOwnerId(const QString &ownerId)
{
    if (m_data)
        m_data->setOwnerId(ownerId);
}

void FileTask::setFileMD5(const QString &fileMD5)
{
    if (m_data)
        m_data->setFileMD5(fileMD5);
}

void FileTask::setFilePath(const QString &filePath)
{
    if (m_data)
        m_data->setFilePath(filePath);
}

void FileTask::setFileOffset(qint64 fileOffset)
{
    if (m_data)
        m_data->setFileOffset(fileOffset);
}

void FileTask::setFileLength(qint64 fileLength)
{
    if (m_data)
        m_data->setFileLength(fileLength);
}

void FileTask::setTransmissionTime(qint64 transmissionTimeMs)
{
    if (m_data)
        m_transmissionTimeMs = transmissionTimeMs;
}

void FileTask::setFileInfo(const NearFileInfo &fileInfo)
{
    if (!m_data)
        return;
    m_data->setFileInfo(fileInfo);
    if (fileInfo.taskId != 0 && fileInfo.taskId != getTaskId())
        setTaskId(fileInfo.taskId);
}

void FileTask::reportStatus(TransferFileStatus status, TransferFileResult result)
{
    const std::shared_ptr<ConnectChannel> channel = getChannel();
    if (!channel)
        return;
    const std::shared_ptr<NearfieldObserverCenter> observer = channel->getObserverCenter();
    if (!observer)
        return;
    const std::shared_ptr<FileTransferReplyImpl> reply =
        makeFileReply(*channel, status, result, getFileInfo(), getTaskId(), getTaskTime());
    if (!reply)
        return;
    reply->setEventData(getEventData());
    if (m_data)
        reply->setHeader(m_data->getHeaderData());
    reply->setTransmissionTime(m_transmissionTimeMs);
    if (m_isSender)
        observer->onSendFileStateChange(reply);
    else
        observer->onReciveFileStateChange(reply);
}

void FileTask::finishWithResult(TransferFileResult result)
{
    reportStatus(FileFailed, result);
    finish();
}

std::shared_ptr<FileTransferReplyImpl> makeFileReply(const ConnectChannel &channel, TransferFileStatus status,
                                                     TransferFileResult result, const NearFileInfo &fileInfo,
                                                     qint64 taskId, qint64 timeMs)
{
    const std::shared_ptr<FileTransferReplyImpl> reply = NearObjectManager::instance()->getFree<FileTransferReplyImpl>();
    if (!reply)
        return {};
    reply->setTransferFileStatus(status);
    reply->setFileResult(result);
    reply->setFileInfo(fileInfo);
    reply->setTaskId(taskId);
    reply->setTime(timeMs);
    reply->setAddress(channel.getPeerIp(), channel.getPeerPort());
    return reply;
}

bool queueFileRequest(ConnectChannel &channel, qint64 taskId, AdaptType bodyType, const FileDataImpl &data,
                      int timeoutMs, bool encrypt)
{
    const std::shared_ptr<AdaptDataPackage> adapt = NearObjectManager::instance()->getFree<AdaptDataPackage>();
    if (!adapt) {
        NF_LOG(QStringLiteral("adaptpack is null, taskId = %1").arg(taskId));
        return false;
    }
    adapt->setTimeout(timeoutMs);
    adapt->setEncrypt(encrypt);
    adapt->setTaskId(taskId);
    adapt->setPriority(SendPriority::Request);
    adapt->setAdaptType(bodyType);
    adapt->setData(data.toJsonBytes());
    channel.addtoQueue(qint32(ProtocolType::Common), adapt);
    return true;
}

bool queueFileAnswer(ConnectChannel &channel, qint64 taskId, AdaptType bodyType, qint32 code, qint32 error,
                     const NearFileInfo *record)
{
    const std::shared_ptr<AdaptDataPackage> adapt = NearObjectManager::instance()->getFree<AdaptDataPackage>();
    if (!adapt) {
        NF_LOG(QStringLiteral("package is null, taskId = %1").arg(taskId));
        return false;
    }
    AckInfo ack;
    ack.ver = 2;
    ack.code = code;
    ack.error = error;
    adapt->setAdaptType(bodyType);
    adapt->setTaskId(taskId);
    adapt->setTimeout(0);
    adapt->setEncrypt(true);
    adapt->setPriority(SendPriority::Reply);
    adapt->setData(buildAckJson(ack, record));
    channel.addtoQueue(qint32(ProtocolType::Ack), adapt);
    return true;
}

QString getFileEventData(const std::shared_ptr<ConnectChannel> &channel, const NearFileInfo &fileInfo)
{
    QString eventData;
    if (channel) {
        if (auto fileTask = std::dynamic_pointer_cast<FileTask>(channel->findTaskByFildId(fileInfo.fileId)))
            eventData = fileTask->getEventData();
    }
    if (eventData.isEmpty())
        eventData = fileInfo.associateDatas.value(Keys::EventData);
    return eventData;
}

} // namespace Nearfield
