// The manager's operations that start work on channels, and the directories it computes.

#include "nearfield/core/NearfieldManagerImpl_p.h"

#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/core/MessageDataImpl_p.h"
#include "nearfield/core/MessageReplyImpl_p.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/core/NearfieldObserverCenter_p.h"
#include "nearfield/core/SeedCreator_p.h"
#include "platform/vyn/Dirs.h"

#include <QDir>

namespace Nearfield {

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
    if (!m_inited) {
        NF_LOG(QStringLiteral("didn't init yet"));
        return;
    }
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
