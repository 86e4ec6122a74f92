#pragma once

#include "nearfield/transfer/ReciverContinueFileTask.h"

namespace Nearfield {

// Answers a sender that recovers a send this side was receiving, from the "receive" resume
// file: only the peer the transfer was made with, for the recorded file, is answered with 4 (go
// on at the partial file's size) or 5 (the partial file is gone: start again at 0); anyone
// else gets the failed answer.
class ReciverRecoverFileAckTask : public ReciverContinueFileTask
{
    Q_OBJECT
public:
    ReciverRecoverFileAckTask(const QString &configPath, const std::shared_ptr<ConnectChannel> &channel,
                              qint64 requestTaskId, const std::shared_ptr<FileInfoProcess> &fileInfoProcess,
                              const std::shared_ptr<FileDataImpl> &data);
    ~ReciverRecoverFileAckTask() override;

    void start() override;
    void startReciveFile() override;
    void handleSendTaskFinish(bool written) override;

protected:
    bool admitsRecord(const NearFileInfo &record) override;
    // As the parent's, and the request is answered with code 1 and the result's error.
    void failRecovery(TransferFileResult result) override;

private:
    void sendAnswer(qint32 code, TransferFileResult result, const NearFileInfo &record);

    const qint64 m_requestTaskId;
    const NearFileInfo m_request;
};

} // namespace Nearfield
