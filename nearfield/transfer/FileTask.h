#pragma once

#include "nearfield/connection/NearfieldProtocol.h"
#include "nearfield/connection/Task.h"
#include "nearfield/core/NearFileInfo.h"
#include "nearfield/core/NearfieldEnums.h"

#include <QString>

#include <memory>

namespace Nearfield {

class ConnectChannel;
class FileDataImpl;
class FileTransferReplyImpl;

// What every file task shares: the request data (shared with the host's FileData on the
// sending side), the direction, and the one way file tasks report to the host.
class FileTask : public Task
{
    Q_OBJECT
public:
    // Request types: a plain file request, and a continue request.
    static constexpr qint32 plainRequestType = 3;
    static constexpr qint32 continueRequestType = 6;

    FileTask(const std::shared_ptr<ConnectChannel> &channel, qint64 taskId, const std::shared_ptr<FileDataImpl> &data,
             bool isSender);
    ~FileTask() override;

    // Default record and empty event data without request data; every setter then does nothing.
    NearFileInfo getFileInfo() const;
    QString getEventData() const;
    std::shared_ptr<ConnectChannel> getChannel() const { return m_channel.lock(); }
    std::shared_ptr<FileDataImpl> getData() const { return m_data; }
    bool isSender() const { return m_isSender; }

    void setEventData(const QString &eventData);
    void setFileId(const QString &fileId);
    void setOwnerId(const QString &ownerId);
    void setFileMD5(const QString &fileMD5);
    void setFilePath(const QString &filePath);
    void setFileOffset(qint64 fileOffset);
    void setFileLength(qint64 fileLength);
    void setTransmissionTime(qint64 transmissionTimeMs);
    qint64 getTransmissionTime() const { return m_transmissionTimeMs; }
    // Replaces the whole record; a record that carries another, non-zero task id (a resume
    // file's) makes the task adopt it, announced through taskIdChange.
    void setFileInfo(const NearFileInfo &fileInfo);
    void setRequestType(qint32 requestType) { m_requestType = requestType; }
    qint32 getRequestType() const { return m_requestType; }

    // To the observer as a send or receive state by direction; nothing without a channel,
    // its observer or a pooled reply.
    void reportStatus(TransferFileStatus status, TransferFileResult result);
    // Ends the transfer as failed (status 10 with the result); the file side's parts call it
    // on a block that cannot be read or sent. File task families add their clean-up.
    virtual void finishWithResult(TransferFileResult result);
    // The peer refused a block of the file (result from its answer): fails the file.
    virtual void blockRefused(TransferFileResult result) { finishWithResult(result); }

private:
    std::weak_ptr<ConnectChannel> m_channel;
    std::shared_ptr<FileDataImpl> m_data;
    qint32 m_requestType = 0;
    bool m_isSender = false;
    qint64 m_transmissionTimeMs = 0;
};

// A pooled file reply with the state, the record, the file task's id, the time and the peer's
// address; empty when the pool has none.
std::shared_ptr<FileTransferReplyImpl> makeFileReply(const ConnectChannel &channel, TransferFileStatus status,
                                                     TransferFileResult result, const NearFileInfo &fileInfo,
                                                     qint64 taskId, qint64 timeMs);

// Queues a file request (the data's JSON with "fileInfo") of the body type under taskId, as a
// request; false when no package was free.
bool queueFileRequest(ConnectChannel &channel, qint64 taskId, AdaptType bodyType, const FileDataImpl &data,
                      int timeoutMs, bool encrypt);
// Queues an acknowledgement {ver 2, code, error, msg = the record's JSON or ""} of the body type
// under taskId, enciphered, untracked, as a reply; false when no package was free.
bool queueFileAnswer(ConnectChannel &channel, qint64 taskId, AdaptType bodyType, qint32 code, qint32 error,
                     const NearFileInfo *record = nullptr);

// The event data for a file reply: that of the channel's running task of the file, else the
// one its record keeps under "event_data" (empty when neither has any).
QString getFileEventData(const std::shared_ptr<ConnectChannel> &channel, const NearFileInfo &fileInfo);

} // namespace Nearfield
