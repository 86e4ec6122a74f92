#pragma once

#include "nearfield/core/MessageReplyImpl_p.h"
#include "nearfield/core/NearFileInfo.h"

namespace Nearfield {

// One file state change, sent or received, reported through the observer.
class FileTransferReplyImpl : public MessageReplyImpl
{
    Q_OBJECT
public:
    FileTransferReplyImpl() = default;
    ~FileTransferReplyImpl() override = default;

    void reset() override;

    const NearFileInfo &getFileInfo() const { return m_fileInfo; }
    void setFileInfo(const NearFileInfo &fileInfo) { m_fileInfo = fileInfo; }
    qint64 getTransmissionTime() const { return m_transmissionTime; }
    void setTransmissionTime(qint64 transmissionTime) { m_transmissionTime = transmissionTime; }
    TransferFileResult getFileResult() const { return m_fileResult; }
    void setFileResult(TransferFileResult result) { m_fileResult = result; }
    TransferFileStatus getTransferFileStatus() const { return m_transferFileStatus; }
    void setTransferFileStatus(TransferFileStatus status) { m_transferFileStatus = status; }

private:
    qint64 m_transmissionTime = 0;
    NearFileInfo m_fileInfo;
    TransferFileResult m_fileResult = FileResultUnset;
    TransferFileStatus m_transferFileStatus = FileStatusUnset;
};

} // namespace Nearfield
