#include "nearfield/transfer/SendMessageTask.h"

#include "nearfield/connection/AdaptDataPackage.h"
#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/connection/NearfieldProtocol.h"
#include "nearfield/connection/SendOrderQueue.h"
#include "nearfield/core/MessageDataImpl_p.h"
#include "nearfield/core/MessageReplyImpl_p.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/core/NearfieldObserverCenter_p.h"

namespace Nearfield {

namespace {

// AES pads to the next whole 16-byte block, always by at least one byte; triple DES pads
// to 8 and RC4 not at all.
constexpr qint64 widestCipherBlock = 16;

} // namespace

SendMessageTask::SendMessageTask(const std::shared_ptr<ConnectChannel> &channel, qint64 taskId,
                                 const std::shared_ptr<MessageDataImpl> &data)
    : Task(taskId)
    , m_channel(channel)
    , m_data(data)
{
}

SendMessageTask::~SendMessageTask() = default;

qint64 SendMessageTask::worstCaseFrameSize(const AdaptDataPackage &adapt)
{
    const qint64 body = adapt.totalSize();
    const qint64 onWire = adapt.getEncrypt() ? (body / widestCipherBlock + 1) * widestCipherBlock : body;
    return qint64(PackageHeaderLength) + onWire;
}

void SendMessageTask::start()
{
    if (m_finished)
        return;
    const std::shared_ptr<ConnectChannel> channel = m_channel.lock();
    if (!channel) {
        NF_LOG(QStringLiteral("channel is null"));
        finish();
        return;
    }
    if (!m_data) {
        NF_LOG(QStringLiteral("message data is null, taskId = %1").arg(getTaskId()));
        endWith(MessageNotWritten);
        return;
    }
    // Built only once the queue takes it: a host that sends faster than the peer reads holds
    // its messages, not their bodies.
    if (!channel->hasQueueRoom()) {
        // About what its body will be: each character at least one byte.
        const qint64 bytes = SendOrderQueue::kPackageOverhead + m_data->getEventData().size();
        channel->waitForQueueRoom(getTaskId(), m_data->getTimeout(), bytes);
        return;
    }
    const std::shared_ptr<AdaptDataPackage> adapt = NearObjectManager::instance()->getFree<AdaptDataPackage>();
    if (!adapt) {
        NF_LOG(QStringLiteral("adaptpack is null"));
        endWith(MessageNotWritten);
        return;
    }
    adapt->setAdaptType(AdaptType::Message);
    adapt->setPriority(SendPriority::Request);
    adapt->setData(m_data->toJsonBytes());
    adapt->setTaskId(getTaskId());
    adapt->setTimeout(m_data->getTimeout());
    adapt->setEncrypt(m_data->getEncrypt());
    // The peer drops the connection on a frame its receive buffer cannot hold, so such a
    // message could never arrive and would take every other task of the channel with it.
    const qint64 frameSize = worstCaseFrameSize(*adapt);
    if (frameSize > ReceiveBufferSize) {
        NF_LOG(QStringLiteral("message too large, taskId = %1, frame size = %2, limit = %3")
                   .arg(getTaskId())
                   .arg(frameSize)
                   .arg(ReceiveBufferSize));
        endWith(MessageNotWritten);
        return;
    }
    channel->addtoQueue(qint32(ProtocolType::Common), adapt);
}

void SendMessageTask::quit()
{
    if (m_finished)
        return;
    NF_LOG(QStringLiteral("message task quit, taskId = %1, written = %2").arg(getTaskId()).arg(m_written));
    endWith(MessageNotWritten);
}

void SendMessageTask::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    Task::finish();
}

void SendMessageTask::handleAck(const AckInfo &)
{
    endWith(MessageAcknowledged);
}

void SendMessageTask::handleSendTaskFinish(bool written)
{
    if (m_finished)
        return;
    if (written) {
        // A second report of the same write says nothing new.
        if (m_written)
            return;
        m_written = true;
        sendReply(MessageWritten);
        return;
    }
    NF_LOG(QStringLiteral("send  message task failed"));
    endWith(MessageNotWritten);
}

void SendMessageTask::endWith(TransferMessageResult result)
{
    if (m_finished)
        return;
    // Marked before the report: the host's slot may close the channel, which quits this task.
    m_finished = true;
    sendReply(result);
    Task::finish();
}

void SendMessageTask::sendReply(TransferMessageResult result)
{
    const std::shared_ptr<ConnectChannel> channel = m_channel.lock();
    if (!channel) {
        NF_LOG(QStringLiteral("channel is null"));
        return;
    }
    const std::shared_ptr<NearfieldObserverCenter> observer = channel->getObserverCenter();
    const std::shared_ptr<MessageReplyImpl> reply = NearObjectManager::instance()->getFree<MessageReplyImpl>();
    if (!observer || !reply) {
        NF_LOG(QStringLiteral("observer or reply is null"));
        return;
    }
    reply->setTaskId(getTaskId());
    reply->setAddress(channel->getPeerIp(), channel->getPeerPort());
    reply->setResult(result);
    reply->setTime(getTaskTime());
    if (m_data) {
        reply->setEventData(m_data->getEventData());
        reply->setHeader(m_data->getHeaderData());
    }
    observer->onSendMessageStateChange(reply);
}

} // namespace Nearfield
