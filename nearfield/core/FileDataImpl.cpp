#include "nearfield/core/FileDataImpl_p.h"

#include "nearfield/core/JsonObjectWriter_p.h"
#include "nearfield/core/NearfieldJson_p.h"
#include "nearfield/core/NearfieldKeys_p.h"

namespace Nearfield {

void FileDataImpl::clear()
{
    MessageDataImpl::clear();
    m_isSender = false;
    m_fileInfo = NearFileInfo();
}

void FileDataImpl::toJson(Json::Value &object) const
{
    MessageDataImpl::toJson(object);
    Json::Value fileInfo;
    fileInfoToJson(fileInfo, m_fileInfo);
    object[Keys::FileInfo.toStdString()] = fileInfo;
}

void FileDataImpl::writeMiddleMembers(JsonObjectWriter &writer) const
{
    writer.addObject(Keys::FileInfo, fileInfoJsonBytes(m_fileInfo));
}

bool FileDataImpl::fromJson(const Json::Value &object)
{
    if (!object.isObject())
        return false;
    // The record is read into a copy first, so a request whose record is unreadable changes nothing.
    NearFileInfo fileInfo = m_fileInfo;
    const Json::Value &fileInfoObject = object[Keys::FileInfo.toStdString()];
    if (fileInfoObject.isObject() && !fileInfoFromJson(fileInfoObject, &fileInfo))
        return false;
    if (!MessageDataImpl::fromJson(object))
        return false;
    m_fileInfo = fileInfo;
    return true;
}

void FileDataImpl::addAssociateData(const QString &key, const QString &value)
{
    if (!m_fileInfo.associateDatas.contains(key))
        m_fileInfo.associateDatas.insert(key, value);
}

} // namespace Nearfield
