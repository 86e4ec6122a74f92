#include "nearfield/transfer/ReciveMessageTask.h"

#include "nearfield/connection/AdaptDataPackage.h"
#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/connection/NearfieldProtocol.h"
#include "nearfield/core/MessageDataImpl_p.h"
#include "nearfield/core/MessageReplyImpl_p.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldJson_p.h"
#include "nearfield/core/NearfieldKeys_p.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/core/NearfieldObserverCenter_p.h"

namespace Nearfield {

ReciveMessageTask::ReciveMessageTask(const std::shared_ptr<ConnectChannel> &channel, qint64 taskId,
                                     const std::shared_ptr<MessageDataImpl> &data)
    : Task(taskId)
    , m_channel(channel)
    , m_data(data)
{
}

ReciveMessageTask::~ReciveMessageTask() = default;

void ReciveMessageTask::start()
{
    if (m_finished)
        return;
    const std::shared_ptr<ConnectChannel> channel = m_channel.lock();
    // Ended in every case, so that nothing undeliverable stays in the registry.
    if (!channel || !m_data) {
        finish();
        return;
    }
    sendAck(channel);

    const std::shared_ptr<NearfieldObserverCenter> observer = channel->getObserverCenter();
    const std::shared_ptr<MessageReplyImpl> reply = NearObjectManager::instance()->getFree<MessageReplyImpl>();
    if (!observer || !reply) {
        NF_LOG(QStringLiteral("observer or reply is null"));
        finish();
        return;
    }
    reply->setTaskId(getTaskId());
    reply->setAddress(channel->getPeerIp(), channel->getPeerPort());
    reply->setTime(getTaskTime());
    reply->setResult(MessageReceived);
    reply->setEventData(m_data->getEventData());
    reply->setHeader(m_data->getHeaderData());
    observer->onReciveMessageStateChange(reply);
    finish();
}

void ReciveMessageTask::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    Task::finish();
}

void ReciveMessageTask::sendAck(const std::shared_ptr<ConnectChannel> &channel)
{
    const std::shared_ptr<AdaptDataPackage> adapt = NearObjectManager::instance()->getFree<AdaptDataPackage>();
    if (!adapt) {
        NF_LOG(QStringLiteral("adaptpack is null"));
        return;
    }
    AckInfo ack;
    ack.ver = 2;
    ack.code = 0;
    ack.msg = Keys::SuccessMsg;
    ack.error = AckSuccess;
    adapt->setAdaptType(AdaptType::Message);
    adapt->setTimeout(0);
    adapt->setEncrypt(true);
    adapt->setTaskId(getTaskId());
    adapt->setPriority(SendPriority::Reply);
    adapt->setData(buildAckJson(ack));
    channel->addtoQueue(qint32(ProtocolType::Ack), adapt);
}

} // namespace Nearfield
