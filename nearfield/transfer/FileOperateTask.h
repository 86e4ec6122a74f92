#pragma once

#include "nearfield/connection/Task.h"
#include "nearfield/core/NearfieldEnums.h"
#include "nearfield/core/TransferSizes_p.h"

#include <QTimer>

#include <memory>

namespace Nearfield {

class ConnectChannel;
class FileDataImpl;
class FileTask;
class TaskOperate;

// Reports a state of the file an operation acts on: the data's record under the file task's
// id (the record's), with the data's event data or else that of the file's task.
void reportOperatedFile(const std::shared_ptr<ConnectChannel> &channel, const std::shared_ptr<FileDataImpl> &data,
                        bool isSender, TransferFileStatus status, TransferFileResult result, qint64 timeMs);

// One pause, resume or cancel of a file in transfer, asked for by this host: applies it to the
// local file task, tells the peer, and ends on the peer's answer. Its reports to the host are
// the operation's status (12, 13, 15), the sent status (5, 6, 9) once the request is written,
// and 11 with the outcome on the answer; a cancel then reports the file as cancelled (10/4).
// A request not written, or not answered in time, or whose connection ends before the answer,
// reports the sent status again with result 1 (a cancel: the file cancelled, 10/4). Ends once.
class FileOperateTask : public Task
{
    Q_OBJECT
public:
    static constexpr int defaultAnswerTimeoutMs = Deadlines::OperateAnswerMs;

    FileOperateTask(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel, bool isSender,
                    const std::shared_ptr<FileDataImpl> &data);
    ~FileOperateTask() override;

    void setTaskOperate(const std::shared_ptr<TaskOperate> &operate) { m_operate = operate; }
    // How long a written request waits for the peer's answer.
    void setAnswerTimeoutMs(int ms) { m_answerTimeoutMs = ms; }

    void start() override;
    void quit() override;
    void finish() override;
    void handleAck(const AckInfo &ack) override;
    void handleSendTaskFinish(bool written) override;

    std::shared_ptr<ConnectChannel> getChannel() const { return m_channel.lock(); }
    std::shared_ptr<FileDataImpl> getData() const { return m_data; }
    bool isSender() const { return m_isSender; }
    // The channel's task of the file the data names; empty when there is none. While the
    // channel ends (its registry is emptied first), the one found when the operation started.
    std::shared_ptr<FileTask> findFileTask() const;
    void reportForFile(TransferFileStatus status, TransferFileResult result);

private:
    void onAnswerTimeout();
    // Runs the operation's last local step, reports a cancelled file as such, and ends.
    void endOperation();

    std::weak_ptr<ConnectChannel> m_channel;
    std::shared_ptr<FileDataImpl> m_data;
    bool m_isSender = false;
    std::shared_ptr<TaskOperate> m_operate;
    std::weak_ptr<FileTask> m_fileTask;
    bool m_quitting = false;
    int m_answerTimeoutMs = defaultAnswerTimeoutMs;
    QTimer m_answerTimer;
    bool m_ended = false;
};

} // namespace Nearfield
