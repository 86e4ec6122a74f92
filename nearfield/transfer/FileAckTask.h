#pragma once

#include "nearfield/connection/NearfieldProtocol.h"
#include "nearfield/connection/Task.h"
#include "nearfield/core/NearfieldEnums.h"

#include <functional>
#include <memory>

namespace Nearfield {

class ConnectChannel;
class FileDataImpl;

// The answer to a peer's pause, cancel or continue of a file on this channel: applies the
// operation to the local file task, answers, and ends at once. A peer that names no file of
// this channel gets no answer.
class FileAckTask : public Task
{
    Q_OBJECT
public:
    // Applies the operation to the local file task. The code to answer arrives as 1 (refused)
    // and the result as 0; a refusal sets the result it answers with.
    using OperateCallback = std::function<void(const std::shared_ptr<Task> &fileTask,
                                               const std::shared_ptr<FileDataImpl> &data, bool isSender,
                                               qint32 *code, TransferFileResult *result)>;

    FileAckTask(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel, const std::shared_ptr<FileDataImpl> &data,
                AdaptType operateCode, const OperateCallback &callback);
    ~FileAckTask() override;

    void start() override;
    // Whether an answer was queued.
    virtual bool operateTask();

protected:
    std::shared_ptr<ConnectChannel> getChannel() const { return m_channel.lock(); }
    std::shared_ptr<FileDataImpl> getData() const { return m_data; }

private:
    std::weak_ptr<ConnectChannel> m_channel;
    OperateCallback m_callback;
    AdaptType m_operateCode;
    std::shared_ptr<FileDataImpl> m_data;
    bool m_isSender = false;
};

// The answer to a continue request for a file that runs on this channel.
class FileResumeAckTask : public FileAckTask
{
    Q_OBJECT
public:
    FileResumeAckTask(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel,
                      const std::shared_ptr<FileDataImpl> &data, const OperateCallback &callback);
    ~FileResumeAckTask() override;

    bool operateTask() override;
};

} // namespace Nearfield
