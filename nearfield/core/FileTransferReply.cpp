#include "nearfield/core/FileTransferReply.h"

#include "nearfield/core/FileTransferReplyImpl_p.h"

namespace Nearfield {

FileTransferReply::FileTransferReply() = default;
FileTransferReply::FileTransferReply(const FileTransferReply &other) = default;
FileTransferReply &FileTransferReply::operator=(const FileTransferReply &other) = default;
FileTransferReply::~FileTransferReply() = default;

qint64 FileTransferReply::getTaskId() const
{
    return m_impl ? m_impl->getTaskId() : 0;
}

QString FileTransferReply::getIp() const
{
    return m_impl ? m_impl->getIp() : QString();
}

quint16 FileTransferReply::getPort() const
{
    return m_impl ? m_impl->getPort() : 0;
}

QString FileTransferReply::getEventData() const
{
    return m_impl ? m_impl->getEventData() : QString();
}

qint64 FileTransferReply::getTime() const
{
    return m_impl ? m_impl->getTime() : 0;
}

QString FileTransferReply::getOwnerId() const
{
    return m_impl ? m_impl->getFileInfo().ownerId : QString();
}

QString FileTransferReply::getFileId() const
{
    return m_impl ? m_impl->getFileInfo().fileId : QString();
}

QString FileTransferReply::getFilePath() const
{
    return m_impl ? m_impl->getFileInfo().filePath : QString();
}

qint64 FileTransferReply::getFileSize() const
{
    return m_impl ? m_impl->getFileInfo().fileLength : 0;
}

qint64 FileTransferReply::getCurrentOffet() const
{
    return m_impl ? m_impl->getFileInfo().fileOffset : 0;
}

qint64 FileTransferReply::getTrasnimssionTime() const
{
    return m_impl ? m_impl->getTransmissionTime() : 0;
}

TransferFileResult FileTransferReply::getFileResult() const
{
    return m_impl ? m_impl->getFileResult() : FileResultUnset;
}

TransferFileStatus FileTransferReply::getTransferFileStatus() const
{
    return m_impl ? m_impl->getTransferFileStatus() : FileStatusUnset;
}

void FileTransferReply::setImpl(const std::shared_ptr<FileTransferReplyImpl> &impl)
{
    m_impl = impl;
}

} // namespace Nearfield
