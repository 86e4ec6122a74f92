// The manager's operations that start work on channels, and the directories it computes.

#include "nearfield/manager/NearfieldManagerImpl.h"

#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/core/MessageDataImpl_p.h"
#include "nearfield/core/MessageReplyImpl_p.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/core/NearfieldObserverCenter_p.h"
#include "nearfield/core/SeedCreator_p.h"
#include "nearfield/transfer/SendMessageTask.h"
#include "platform/vyn/Dirs.h"

#include <QDir>

namespace Nearfield {

qint64 NearfieldManagerImpl::sendData(const std::shared_ptr<MessageDataImpl> &data, const std::vector<Device> &devices)
{
    if (!canStartWork(__PRETTY_FUNCTION__))
        return 0;
    NF_LOG(QStringLiteral("recivers count = %1").arg(devices.size()));
    if (!data) {
        NF_LOG(QStringLiteral("dataImpl is null"));
        return 0;
    }
    const qint64 taskId = m_seedCreator->createId();
    runInMainThread([taskId, data, devices](NearfieldManagerImpl *impl) {
        for (const Device &device : devices) {
            const std::shared_ptr<ConnectChannel> channel = impl->findChannel(device, true);
            // A channel that is filed but not connected cannot carry the message either; the
            // host gets the same failure so that no id is left without a reply.
            if (!channel || !channel->isConnected()) {
                impl->sendMessageFailNotify(channel, data, taskId, device);
                NF_LOG(QStringLiteral("channel is null ip = %1").arg(device.ip));
                continue;
            }
            channel->addTask(std::make_shared<SendMessageTask>(channel, taskId, data));
            NF_LOG(QStringLiteral("sendData by ip = %1, port=%2").arg(channel->getPeerIp()).arg(channel->getPeerPort()));
        }
    });
    return taskId;
}

void NearfieldManagerImpl::sendMessageFailNotify(const std::shared_ptr<ConnectChannel> &channel,
                                                 const std::shared_ptr<MessageDataImpl> &data, qint64 taskId,
                                                 const Device &device)
{
    const std::shared_ptr<MessageReplyImpl> reply = NearObjectManager::instance()->getFree<MessageReplyImpl>();
    if (!m_observerCenter || !reply || !data) {
        NF_LOG(QStringLiteral("data is empty"));
        return;
    }
    reply->setResult(MessageNoChannel);
    if (channel)
        reply->setAddress(channel->getPeerIp(), channel->getPeerPort());
    else
        reply->setAddress(device.ip, 0);
    reply->setTaskId(taskId);
    reply->setEventData(data->getEventData());
    reply->setHeader(data->getHeaderData());
    m_observerCenter->onSendMessageStateChange(reply);
}

void NearfieldManagerImpl::setDownloadPath(const QString &path)
{
    if (!meets(__PRETTY_FUNCTION__, NeedInit))
        return;
    runInMainThread([path](NearfieldManagerImpl *impl) { impl->m_downloadPath = path; });
}

QString NearfieldManagerImpl::getDefaultDownloadDir() const
{
    return QStringLiteral("%1//zef//%2//").arg(vyn::dirs::documents(false), m_userId);
}

QString NearfieldManagerImpl::getConfigDir() const
{
    return QStringLiteral("%1//config//").arg(QDir::cleanPath(getDefaultDownloadDir()));
}

} // namespace Nearfield
