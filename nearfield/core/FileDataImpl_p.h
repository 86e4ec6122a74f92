#pragma once

#include "nearfield/core/MessageDataImpl_p.h"
#include "nearfield/core/NearFileInfo.h"

namespace Nearfield {

// A file request: the message fields plus the record of the file in transfer.
class FileDataImpl : public MessageDataImpl
{
    Q_OBJECT
public:
    FileDataImpl() = default;
    ~FileDataImpl() override = default;

    void clear() override;
    void toJson(Json::Value &object) const override;
    bool fromJson(const Json::Value &object) override;

    bool isSender() const { return m_isSender; }
    void setIsSender(bool isSender) { m_isSender = isSender; }
    NearFileInfo getFileInfo() const { return m_fileInfo; }
    void setFileInfo(const NearFileInfo &fileInfo) { m_fileInfo = fileInfo; }

    qint64 getTaskId() const { return m_fileInfo.taskId; }
    void setTaskId(qint64 taskId) { m_fileInfo.taskId = taskId; }
    QString getOwnerId() const { return m_fileInfo.ownerId; }
    void setOwnerId(const QString &ownerId) { m_fileInfo.ownerId = ownerId; }
    QString getFileId() const { return m_fileInfo.fileId; }
    void setFileId(const QString &fileId) { m_fileInfo.fileId = fileId; }
    void setFileMD5(const QString &fileMD5) { m_fileInfo.fileMD5 = fileMD5; }
    QString getFilePath() const { return m_fileInfo.filePath; }
    void setFilePath(const QString &filePath) { m_fileInfo.filePath = filePath; }
    void setFileLength(qint64 fileLength) { m_fileInfo.fileLength = fileLength; }
    qint64 getFileOffset() const { return m_fileInfo.fileOffset; }
    void setFileOffset(qint64 fileOffset) { m_fileInfo.fileOffset = fileOffset; }
    // An existing key keeps its value.
    void addAssociateData(const QString &key, const QString &value);

protected:
    void writeMiddleMembers(JsonObjectWriter &writer) const override;

private:
    bool m_isSender = false;
    NearFileInfo m_fileInfo;
};

} // namespace Nearfield
