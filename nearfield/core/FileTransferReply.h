#pragma once

#include <nearfield/nearfield_export.h>
#include <nearfield/core/NearfieldEnums.h>

#include <QMetaType>
#include <QString>

#include <memory>

namespace Nearfield {

class FileTransferReplyImpl;
class NearfieldObserverCenter;

// A file state change, of a send (sendFileStateChange) or a download (reciveFileStateChange),
// delivered on the main thread. Copies share one implementation; a default reply has none and
// reads as status -1, result -1.
class NEARFIELD_EXPORT FileTransferReply
{
public:
    FileTransferReply();
    FileTransferReply(const FileTransferReply &other);
    FileTransferReply &operator=(const FileTransferReply &other);
    ~FileTransferReply();

    // The id sendFile answered (a send's reports); the peer's address and port.
    qint64 getTaskId() const;
    QString getIp() const;
    quint16 getPort() const;
    QString getEventData() const;
    // The reporting task's clock, in milliseconds.
    qint64 getTime() const;

    // The transfer's owner id (for pause, resume, cancel, recover) and the file's own id.
    QString getOwnerId() const;
    QString getFileId() const;
    // The source, or where the download is written (from its status 3 on).
    QString getFilePath() const;
    // The file's length and the bytes done so far.
    qint64 getFileSize() const;
    qint64 getCurrentOffet() const;
    qint64 getTrasnimssionTime() const;
    // The status (8 finished, 10 failed, 7 progress ... TransferFileStatus) and the result
    // that goes with it (0 success, or why it failed: TransferFileResult).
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
