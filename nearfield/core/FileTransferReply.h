#pragma once

#include <nearfield/nearfield_export.h>
#include <nearfield/core/NearfieldEnums.h>

#include <QMetaType>
#include <QString>

#include <memory>

namespace Nearfield {

class FileTransferReplyImpl;
class NearfieldObserverCenter;

// A file state change, sent or received. Copies share one implementation; a default reply
// has none and reads as status -1, result -1.
class NEARFIELD_EXPORT FileTransferReply
{
public:
    FileTransferReply();
    FileTransferReply(const FileTransferReply &other);
    FileTransferReply &operator=(const FileTransferReply &other);
    ~FileTransferReply();

    qint64 getTaskId() const;
    QString getIp() const;
    quint16 getPort() const;
    QString getEventData() const;
    // The reporting task's clock, in milliseconds.
    qint64 getTime() const;

    QString getOwnerId() const;
    QString getFileId() const;
    QString getFilePath() const;
    qint64 getFileSize() const;
    qint64 getCurrentOffet() const;
    qint64 getTrasnimssionTime() const;
    TransferFileResult getFileResult() const;
    TransferFileStatus getTransferFileStatus() const;

protected:
    void setImpl(const std::shared_ptr<FileTransferReplyImpl> &impl);

private:
    friend class NearfieldObserverCenter;
    std::shared_ptr<FileTransferReplyImpl> m_impl;
};

} // namespace Nearfield

Q_DECLARE_METATYPE(Nearfield::FileTransferReply)
