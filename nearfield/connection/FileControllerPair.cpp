#include "nearfield/connection/FileControllerPair.h"

#include "nearfield/core/NearFileInfo.h"

namespace Nearfield {

void FileControllerPair::setFactories(const FileReceiverFactory &makeReceiver, const FileSenderFactory &makeSender)
{
    m_makeReceiver = makeReceiver;
    m_makeSender = makeSender;
}

void FileControllerPair::makeReceiver(ConnectChannel &channel, const std::function<bool()> &inputWaiting,
                                      const std::function<void(bool behind)> &diskBacklog)
{
    if (m_receiver || !m_makeReceiver)
        return;
    m_receiver = m_makeReceiver(channel);
    if (!m_receiver)
        return;
    m_receiver->setInputWaiting(inputWaiting);
    m_receiver->setDiskBacklogHandler(diskBacklog);
}

void FileControllerPair::makeSender(ConnectChannel &channel, qint8 hostVersion)
{
    if (m_sender || !m_makeSender)
        return;
    m_sender = m_makeSender(channel, hostVersion);
}

bool FileControllerPair::find(Query query, const QString &key, NearFileInfo *fileInfo, bool *isSender) const
{
    for (const auto &[controller, sending] : {std::make_pair(m_receiver, false), std::make_pair(m_sender, true)}) {
        if (controller && ((*controller).*query)(key, fileInfo)) {
            if (isSender)
                *isSender = sending;
            return true;
        }
    }
    return false;
}

bool FileControllerPair::findByFileId(const QString &fileId, NearFileInfo *fileInfo, bool *isSender) const
{
    return find(&ChannelFileController::findFileInfoByFileId, fileId, fileInfo, isSender);
}

bool FileControllerPair::findByOwnerId(const QString &ownerId, NearFileInfo *fileInfo, bool *isSender) const
{
    return find(&ChannelFileController::findFileInfoByOwnerId, ownerId, fileInfo, isSender);
}

void FileControllerPair::stop()
{
    if (m_sender)
        m_sender->unInit();
    if (m_receiver)
        m_receiver->unInit();
}

void FileControllerPair::reset()
{
    m_receiver.reset();
    m_sender.reset();
}

} // namespace Nearfield
