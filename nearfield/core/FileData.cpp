#include "nearfield/core/FileData.h"

#include "nearfield/core/FileDataImpl_p.h"
#include "nearfield/core/NearObjectManager_p.h"

namespace Nearfield {

FileData::FileData()
    : m_impl(NearObjectManager::instance()->getFree<FileDataImpl>())
{
}

FileData::FileData(const FileData &other) = default;
FileData &FileData::operator=(const FileData &other) = default;
FileData::~FileData() = default;

bool FileData::getEncrypt() const
{
    return m_impl ? m_impl->getEncrypt() : false;
}

void FileData::setEncrypt(bool encrypt)
{
    if (m_impl)
        m_impl->setEncrypt(encrypt);
}

int FileData::getTimeout() const
{
    return m_impl ? m_impl->getTimeout() : 0;
}

void FileData::setTimeout(int timeoutMs)
{
    if (m_impl)
        m_impl->setTimeout(timeoutMs);
}

QString FileData::getEventData() const
{
    return m_impl ? m_impl->getEventData() : QString();
}

void FileData::setEventData(const QString &eventData)
{
    if (m_impl)
        m_impl->setEventData(eventData);
}

Json::Value FileData::getHeader() const
{
    return m_impl ? m_impl->getHeaderData() : Json::Value();
}

void FileData::setHeader(const Json::Value &header)
{
    if (m_impl)
        m_impl->setHeaderData(header);
}

QString FileData::getOwnerId() const
{
    return m_impl ? m_impl->getOwnerId() : QString();
}

void FileData::setOwnerId(const QString &ownerId)
{
    if (m_impl)
        m_impl->setOwnerId(ownerId);
}

QString FileData::getFilePath() const
{
    return m_impl ? m_impl->getFilePath() : QString();
}

void FileData::setFilePath(const QString &filePath)
{
    if (m_impl)
        m_impl->setFilePath(filePath);
}

void FileData::setIsSender(bool isSender)
{
    if (m_impl)
        m_impl->setIsSender(isSender);
}

std::shared_ptr<FileDataImpl> FileData::getfileDataImpl() const
{
    return m_impl;
}

} // namespace Nearfield
