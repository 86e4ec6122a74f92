#pragma once

#include "nearfield/core/TransferSizes_p.h"
#include "nearfield/transfer/ReciverFileTask.h"

#include <QString>
#include <QTimer>

#include <memory>

namespace Nearfield {

class FileInfoProcess;

// Takes up a download from its "receive" resume file: reads the record, adopts its task id,
// reopens the partial file with the block writer and asks the sender to go on from the bytes
// on disk (body type 6). A refused continue ends the task and leaves the partial file and the
// resume file for another try. Ends once.
class ReciverContinueFileTask : public ReciverFileTask
{
    Q_OBJECT
public:
    ReciverContinueFileTask(const QString &configPath, const std::shared_ptr<ConnectChannel> &channel, qint64 taskId,
                            const std::shared_ptr<FileInfoProcess> &fileInfoProcess,
                            const std::shared_ptr<FileDataImpl> &data);
    ~ReciverContinueFileTask() override;

    static constexpr int defaultAnswerTimeoutMs = Deadlines::ContinueAnswerMs;

    void start() override;
    void finish() override;
    void handleAck(const AckInfo &ack) override;
    void handleSendTaskFinish(bool written) override;
    // The continue request; none after the partial file failed to reopen, since blocks that
    // followed would be acknowledged and never written.
    void sendRespond(TransferFileResult result) override;

    // Starts reading the resume file; false (reported, ended) when it cannot be read.
    virtual bool innerStart();
    virtual void handleConfigFileInfo(TransferFileResult result, const NearFileInfo &record);

    QString getConfigPath() const { return m_configPath; }
    // How long a written continue request waits for its answer.
    void setAnswerTimeoutMs(int ms) { m_answerTimeoutMs = ms; }

protected:
    // Whether the record's file (and the name it is moved to once complete) lies in the download
    // directory or where the host's receive-file delegate puts the download: a record on disk
    // is no licence to write peer bytes anywhere else.
    bool isRecordPathAllowed(const NearFileInfo &record) const;
    // Whether the record may be taken up here; one that may not has been answered and ended.
    virtual bool admitsRecord(const NearFileInfo &record);
    // The recovery cannot go on: status 10 with the result, and the end.
    virtual void failRecovery(TransferFileResult result);
    // Forgets the writer's download, keeping its files, and ends.
    void releaseAndFinish();
    // Keeps the record this task continues until it ends (ContinueClaims).
    void holdClaim(std::shared_ptr<void> claim) { m_claim = std::move(claim); }

private:
    void onAnswerTimeout();

    std::shared_ptr<FileInfoProcess> m_fileInfoProcess;
    QString m_configPath;
    std::shared_ptr<void> m_claim;
    bool m_requestWritten = false;
    bool m_continueAccepted = false;
    QTimer m_answerTimer;
    int m_answerTimeoutMs = defaultAnswerTimeoutMs;
};

} // namespace Nearfield
