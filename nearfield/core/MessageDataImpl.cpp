#include "nearfield/core/MessageDataImpl_p.h"

#include "nearfield/core/JsonObjectWriter_p.h"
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
    // Straight from the UTF-8 bytes: toStdString would copy them once more.
    const QByteArray eventData = m_eventData.toUtf8();
    object[Keys::EventData.toStdString()] = Json::Value(eventData.constData(), eventData.constData() + eventData.size());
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
    if (eventData.isString()) {
        // Read in place: asString would copy the bytes first.
        const char *begin = "";
        const char *end = begin;
        eventData.getString(&begin, &end);
        m_eventData = QString::fromUtf8(begin, int(end - begin));
    }
    return true;
}

QByteArray MessageDataImpl::toJsonBytes() const
{
    // A header is the host's own value of any shape: jsoncpp writes the whole body then.
    if (!m_header.isNull()) {
        Json::Value object;
        toJson(object);
        return jsonBytes(object);
    }
    const QByteArray eventData = m_eventData.toUtf8();
    JsonObjectWriter writer;
    writer.addUtf8(Keys::EventData, eventData.constData(), eventData.size());
    writeMiddleMembers(writer);
    return writer.take();
}

void MessageDataImpl::writeMiddleMembers(JsonObjectWriter &) const
{
}

bool MessageDataImpl::fromJsonBytes(const QByteArray &bytes)
{
    bool read = false;
    const bool parsed = parseJson(bytes, [this, &read](const Json::Value &root) { read = fromJson(root); });
    return parsed && read;
}

} // namespace Nearfield
