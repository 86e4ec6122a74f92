// The manager's operations that start work on channels, and the directories it computes.

#include "nearfield/manager/NearfieldManagerImpl.h"

#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/core/FileDataImpl_p.h"
#include "nearfield/core/FileTransferReplyImpl_p.h"
#include "nearfield/core/MessageDataImpl_p.h"
#include "nearfield/core/MessageReplyImpl_p.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/core/NearfieldObserverCenter_p.h"
#include "nearfield/core/SeedCreator_p.h"
#include "nearfield/transfer/SendMessageTask.h"
#include "nearfield/transfer/SenderFileTask.h"
#include "platform/vyn/Dirs.h"

#include <QDir>

namespace Nearfield {

// Shared gate of sendData and sendFile. Zero means nothing was started and no reply will come; the
// id is drawn last, so a refused call does not use one up.
qint64 NearfieldManagerImpl::drawSendId(const char *function, bool hasData, size_t deviceCount) const
{
    if (!canStartWork(function))
        return 0;
    NF_LOG(QStringLiteral("recivers count = %1").arg(deviceCount));
    if (!hasData) {
        NF_LOG(QStringLiteral("dataImpl is null"));
        return 0;
    }
    // An id no reply will ever carry would leave the host waiting for nothing.
    if (deviceCount == 0)
        return 0;
    return m_seedCreator->createId();
}

void NearfieldManagerImpl::postAfterReturn(const ThreadTask &task)
{
    // Queued even on the main thread: the caller has the id before any reply that carries it.
    const std::weak_ptr<NearfieldManagerImpl> weakSelf = weak_from_this();
    // The manager is also the context object, so Qt drops the call if it is destroyed first and
    // otherwise runs it in the manager's thread.
    QMetaObject::invokeMethod(
        this,
        [weakSelf, task] {
            // The strong pointer keeps the manager alive while the task runs, even if a reply
            // makes the host release it.
            const std::shared_ptr<NearfieldManagerImpl> impl = weakSelf.lock();
            // The manager may have been shut down while the call was queued; the task is then
            // dropped and its failure goes unreported.
            if (impl && impl->m_inited && task)
                task(impl.get());
        },
        Qt::QueuedConnection);
}

// Calls exactly one of the two handlers per device, in list order and before returning, which is
// why callers may pass lambdas that capture by reference. Two entries that lead to the same
// channel add the work to it twice.
void NearfieldManagerImpl::forEachDeviceChannel(const std::vector<Device> &devices, const FailOnDevice &fail,
                                                const AddOnChannel &add) const
{
    for (const Device &device : devices) {
        const std::shared_ptr<ConnectChannel> channel = findChannel(device, true);
        // A channel that is filed but not connected cannot carry the work either; the host gets
        // the same failure so that no id is left without a reply.
        if (!channel || !channel->isConnected()) {
            // The channel may be null or a filed one without a connection, so the handler has to
            // cope with both.
            fail(channel, device);
            NF_LOG(QStringLiteral("channel is null ip = %1").arg(device.ip));
            continue;
        }
        add(channel);
    }
}

// One id covers all the devices. With three devices of which one is unreachable, two tasks and one
// failure reply share the id, and the address in a reply tells them apart.
qint64 NearfieldManagerImpl::sendData(const std::shared_ptr<MessageDataImpl> &data, const std::vector<Device> &devices)
{
    const qint64 taskId = drawSendId(__PRETTY_FUNCTION__, bool(data), devices.size());
    if (!taskId)
        return 0;
    runInMainThread([taskId, data, devices](NearfieldManagerImpl *impl) {
        impl->forEachDeviceChannel(
            devices, [&](const std::shared_ptr<ConnectChannel> &channel, const Device &device) {
                // Captures copies, unlike the lambda around it: this runs from the event loop,
                // when the loop's device and the outer lambda's variables are gone.
                impl->postAfterReturn([channel, data, taskId, device](NearfieldManagerImpl *later) {
                    later->sendMessageFailNotify(channel, data, taskId, device);
                });
            },
            [&](const std::shared_ptr<ConnectChannel> &channel) {
                channel->addTask(std::make_shared<SendMessageTask>(channel, taskId, data));
                NF_LOG(QStringLiteral("sendData by ip = %1, port=%2").arg(channel->getPeerIp()).arg(channel->getPeerPort()));
            });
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
    // Prefers the peer of a filed channel. Without one only the device's address is known, and
    // port 0 stands for no connection.
    if (channel)
        reply->setAddress(channel->getPeerIp(), channel->getPeerPort());
    else
        reply->setAddress(device.ip, 0);
    reply->setTaskId(taskId);
    reply->setEventData(data->getEventData());
    reply->setHeader(data->getHeaderData());
    m_observerCenter->onSendMessageStateChange(reply);
}

// As in sendData, one task id serves all devices, but each failed device also gets its own owner
// id.
qint64 NearfieldManagerImpl::sendFile(const std::shared_ptr<FileDataImpl> &data, const std::vector<Device> &devices)
{
    const qint64 taskId = drawSendId(__PRETTY_FUNCTION__, bool(data), devices.size());
    if (!taskId)
        return 0;
    runInMainThread([taskId, data, devices](NearfieldManagerImpl *impl) {
        impl->forEachDeviceChannel(
            devices, [&](const std::shared_ptr<ConnectChannel> &channel, const Device &device) {
                // A send is the sending side whatever the host set, and its failure carries an
                // owner id as a started send's reports do, so the host can tell it apart.
                data->setIsSender(true);
                // A copy, so the fresh owner id does not end up in data, which the tasks for the
                // other devices share. Two unreachable devices give two failures with the same
                // task id and different owner ids.
                NearFileInfo info = data->getFileInfo();
                info.ownerId = SenderFileTask::makeTaskIdFromUuid();
                // The info travels by value and so reports what was true at this point, even if
                // data changes before the queued call runs.
                impl->postAfterReturn([channel, data, taskId, device, info](NearfieldManagerImpl *later) {
                    later->sendFileFailNotify(channel, data, taskId, device, FileNoChannel, info);
                });
            },
            [&](const std::shared_ptr<ConnectChannel> &channel) {
                channel->addTask(std::make_shared<SenderFileTask>(channel, taskId, impl->m_fileInfoProcess, data, true));
                NF_LOG(QStringLiteral("sendfile by ip = %1, port=%2").arg(channel->getPeerIp()).arg(channel->getPeerPort()));
            });
    });
    return taskId;
}

// Fixes the status to FileFailed; the result gives the reason. Without an info, the reply shows
// the one in data.
void NearfieldManagerImpl::sendFileFailNotify(const std::shared_ptr<ConnectChannel> &channel,
                                              const std::shared_ptr<FileDataImpl> &data, qint64 taskId,
                                              const Device &device, TransferFileResult result,
                                              const std::optional<NearFileInfo> &info)
{
    notifyFileState(channel, data, taskId, device, FileFailed, result, info);
}

// Sends one reply to the host's observers. Status and result are independent: a refused pause
// carries the status of the pause operation together with FileNotSent.
void NearfieldManagerImpl::notifyFileState(const std::shared_ptr<ConnectChannel> &channel,
                                           const std::shared_ptr<FileDataImpl> &data, qint64 taskId,
                                           const Device &device, TransferFileStatus status, TransferFileResult result,
                                           const std::optional<NearFileInfo> &info)
{
    const std::shared_ptr<FileTransferReplyImpl> reply = NearObjectManager::instance()->getFree<FileTransferReplyImpl>();
    if (!m_observerCenter || !reply || !data) {
        NF_LOG(QStringLiteral("data is empty"));
        return;
    }
    reply->setFileResult(result);
    reply->setTransferFileStatus(status);
    if (channel)
        reply->setAddress(channel->getPeerIp(), channel->getPeerPort());
    else
        reply->setAddress(device.ip, 0);
    reply->setFileInfo(info ? *info : data->getFileInfo());
    reply->setTaskId(taskId);
    reply->setEventData(data->getEventData());
    // The flag in data alone picks the observer call, not the channel's record. sendFile sets it
    // before it reports; a failed recovery goes to the side the host's data names.
    if (data->isSender())
        m_observerCenter->onSendFileStateChange(reply);
    else
        m_observerCenter->onReciveFileStateChange(reply);
}

// Takes effect on the main thread. Channels are given the directory in init, and this tells the
// existing ones nothing; those started later get the new path.
void NearfieldManagerImpl::setDownloadPath(const QString &path)
{
    if (!meets(__PRETTY_FUNCTION__, NeedInit))
        return;
    runInMainThread([path](NearfieldManagerImpl *impl) {
        impl->m_downloadPath = path;
        // After the assignment, because the sweep takes its directory from getConfigDir, which
        // follows the download path.
        impl->sweepUnwrittenDownloads();
    });
}

// A path that was set is returned unchanged and is the same for every user. The default depends on
// the user: documents in /home/u/Documents and user 42 give /home/u/Documents//zef//42//.
QString NearfieldManagerImpl::getDefaultDownloadDir() const
{
    if (!m_downloadPath.isEmpty())
        return m_downloadPath;
    return QStringLiteral("%1//zef//%2//").arg(vyn::dirs::documents(false), m_userId);
}

// Lies below the download directory, so changing the path, or the user while the default applies,
// also moves where resume files are looked for. cleanPath folds the doubled separators first: the
// default above becomes /home/u/Documents/zef/42//config//.
QString NearfieldManagerImpl::getConfigDir() const
{
    return QStringLiteral("%1//config//").arg(QDir::cleanPath(getDefaultDownloadDir()));
}

} // namespace Nearfield
