#pragma once

#include "nearfield/transfer/SenderRecoverFileTask.h"

namespace Nearfield {

// Answers a receiver that continues a download this side was sending, from the "send" resume
// file: only the peer the transfer was made with, for the recorded file, is answered with the
// file again (code 0) and the blocks from its offset; anyone else gets the failed answer.
class SenderRecoverFileAckTask : public SenderRecoverFileTask
{
    Q_OBJECT
public:
    SenderRecoverFileAckTask(const QString &configPath, const std::shared_ptr<ConnectChannel> &channel,
                             qint64 requestTaskId, const std::shared_ptr<FileInfoProcess> &fileInfoProcess,
                             const std::shared_ptr<FileDataImpl> &data);
    ~SenderRecoverFileAckTask() override;

    void onMd5Finish(TransferFileResult result, const QString &md5, qint64 fileSize) override;
    // As the sender's, and the request is answered with code 1 and the result's error.
    void finishWithResult(TransferFileResult result) override;
    bool handleOwnAck(const AckInfo &ack) override;
    void handleSendTaskFinish(bool written) override;

protected:
    bool admitsRecord(const NearFileInfo &record) override;
    bool reportsStartAtOnce() const override { return false; }

private:
    void sendAnswer(qint32 code, qint32 error);

    const qint64 m_requestTaskId;
    // The record the peer sent, as it came.
    const NearFileInfo m_request;
    bool m_answered = false;
};

} // namespace Nearfield
