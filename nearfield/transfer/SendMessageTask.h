#pragma once

#include "nearfield/connection/Task.h"
#include "nearfield/core/NearfieldEnums.h"

#include <memory>

namespace Nearfield {

class AdaptDataPackage;
class ConnectChannel;
class MessageDataImpl;

// One message to one peer: queued, written (reply 0), acknowledged (reply 2); or not
// written, timed out, refused or quit (reply 4). Ends once, with 2 or 4.
class SendMessageTask : public Task
{
    Q_OBJECT
public:
    SendMessageTask(const std::shared_ptr<ConnectChannel> &channel, qint64 taskId,
                    const std::shared_ptr<MessageDataImpl> &data);
    ~SendMessageTask() override;

    void start() override;
    // The channel is going away: a message still waiting is reported as not delivered.
    void quit() override;
    void finish() override;
    void handleAck(const AckInfo &ack) override;
    void handleSendTaskFinish(bool written) override;

    // The longest frame the package can become on the wire: header, body, and the padding of
    // the widest cipher when encrypted (the cipher is only known once a token is published).
    static qint64 worstCaseFrameSize(const AdaptDataPackage &adapt);

private:
    void sendReply(TransferMessageResult result);
    // The terminal report, then finish; later calls do nothing.
    void endWith(TransferMessageResult result);

    std::weak_ptr<ConnectChannel> m_channel;
    std::shared_ptr<MessageDataImpl> m_data;
    bool m_written = false;
    bool m_finished = false;
};

} // namespace Nearfield
