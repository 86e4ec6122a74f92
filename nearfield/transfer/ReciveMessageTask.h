#pragma once

#include "nearfield/connection/Task.h"

#include <memory>

namespace Nearfield {

class ConnectChannel;
class MessageDataImpl;

// A message a peer sent: acknowledged under the sender's task id, delivered to the host with
// result 1, and ended, all in start.
class ReciveMessageTask : public Task
{
    Q_OBJECT
public:
    ReciveMessageTask(const std::shared_ptr<ConnectChannel> &channel, qint64 taskId,
                      const std::shared_ptr<MessageDataImpl> &data);
    ~ReciveMessageTask() override;

    void start() override;
    void finish() override;

private:
    void sendAck(const std::shared_ptr<ConnectChannel> &channel);

    std::weak_ptr<ConnectChannel> m_channel;
    std::shared_ptr<MessageDataImpl> m_data;
    bool m_finished = false;
};

} // namespace Nearfield
