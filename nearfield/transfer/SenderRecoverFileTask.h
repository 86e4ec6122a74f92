#pragma once

#include "nearfield/core/TransferSizes_p.h"
#include "nearfield/transfer/SenderFileTask.h"

#include <QString>
#include <QTimer>

#include <memory>

namespace Nearfield {

// Takes up a send from its "send" resume file after the connection or the program ended: reads
// the record, adopts its task id, has the digest made again, registers the file with the block
// reader and asks the peer to continue (body type 6). The peer answers 4 (go on at its offset)
// or 5 (start again at 0). Ends once.
class SenderRecoverFileTask : public SenderFileTask
{
    Q_OBJECT
public:
    SenderRecoverFileTask(const QString &configPath, const std::shared_ptr<ConnectChannel> &channel, qint64 taskId,
                          const std::shared_ptr<FileInfoProcess> &fileInfoProcess,
                          const std::shared_ptr<FileDataImpl> &data);
    ~SenderRecoverFileTask() override;

    void start() override;
    void onMd5Finish(TransferFileResult result, const QString &md5, qint64 fileSize) override;
    bool handleOwnAck(const AckInfo &ack) override;
    void handleSendTaskFinish(bool written) override;

    // The resume file has been read (result 0) or could not be.
    virtual void handleConfigFileInfo(TransferFileResult result, const NearFileInfo &record);

    QString getConfigPath() const { return m_configPath; }

    static constexpr int defaultAnswerTimeoutMs = Deadlines::ContinueAnswerMs;
    // How long a written continue request may go unanswered before the recovery ends.
    void setAnswerTimeoutMs(int ms) { m_answerTimeoutMs = ms; }

protected:
    // Whether the record may be taken up here; one that may not has been answered and ended.
    virtual bool admitsRecord(const NearFileInfo &record);
    // Status 0 once reading starts; the answering variant reports it once the peer is known.
    virtual bool reportsStartAtOnce() const { return true; }
    // Keeps the record this task continues until it ends (ContinueClaims).
    void holdClaim(std::shared_ptr<void> claim) { m_claim = std::move(claim); }

private:
    void onRecoverAnswer(const AckInfo &ack);
    void onAnswerTimeout();

    QString m_configPath;
    std::shared_ptr<void> m_claim;
    QTimer m_answerTimer;
    int m_answerTimeoutMs = defaultAnswerTimeoutMs;
};

} // namespace Nearfield
