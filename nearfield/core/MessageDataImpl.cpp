#include "nearfield/core/MessageDataImpl_p.h"

#include "nearfield/core/NearfieldJson_p.h"
#include "nearfield/core/NearfieldKeys_p.h"

namespace Nearfield {

void MessageDataImpl::clear()
{
    m_header = Json::Value();
    m_timeoutMs = defaultTimeoutMs;
    m_encrypt = false;
    m_eventData.clear();
}

void MessageDataImpl::toJson(Json::Value &object) const
{
    object[Keys::EventData.toStdString()] = m_eventData.toStdString();
    if (!m_header.isNull())
        object[Keys::Header.toStdString()] = m_header;
}

bool MessageDataImpl::fromJson(const Json::Value &object)
{
    // jsoncpp throws on member access of the wrong kind, so every kind is checked first.
    if (!object.isObject())
        return false;
    const Json::Value &header = object[Keys::Header.toStdString()];
    if (header.isObject())
        m_header = header;
    const Json::Value &eventData = object[Keys::EventData.toStdString()];
    if (eventData.isString())
        m_eventData = QString::fromStdString(eventData.asString());
    return true;
}

QByteArray MessageDataImpl::toJsonBytes() const
{
    Json::Value object;
    toJson(object);
    return jsonBytes(object);
}

bool MessageDataImpl::fromJsonBytes(const QByteArray &bytes)
{
    bool read = false;
    const bool parsed = parseJson(bytes, [this, &read](const Json::Value &root) { read = fromJson(root); });
    return parsed && read;
}

} // namespace Nearfield
