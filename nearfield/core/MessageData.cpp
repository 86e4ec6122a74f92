#include "nearfield/core/MessageData.h"

#include "nearfield/core/MessageDataImpl_p.h"

namespace Nearfield {

// The host's own messages are never pooled: they may outlive the manager.
MessageData::MessageData()
    : m_impl(std::make_shared<MessageDataImpl>())
{
}

MessageData::MessageData(const MessageData &other) = default;
MessageData &MessageData::operator=(const MessageData &other) = default;
MessageData::~MessageData() = default;

bool MessageData::getEncrypt() const
{
    return m_impl ? m_impl->getEncrypt() : false;
}

void MessageData::setEncrypt(bool encrypt)
{
    if (m_impl)
        m_impl->setEncrypt(encrypt);
}

int MessageData::getTimeout() const
{
    return m_impl ? m_impl->getTimeout() : 0;
}

void MessageData::setTimeout(int timeoutMs)
{
    if (m_impl)
        m_impl->setTimeout(timeoutMs);
}

QString MessageData::getEventData() const
{
    return m_impl ? m_impl->getEventData() : QString();
}

void MessageData::setEventData(const QString &eventData)
{
    if (m_impl)
        m_impl->setEventData(eventData);
}

Json::Value MessageData::getHeaderData() const
{
    return m_impl ? m_impl->getHeaderData() : Json::Value();
}

void MessageData::setHeaderData(const Json::Value &header)
{
    if (m_impl)
        m_impl->setHeaderData(header);
}

std::shared_ptr<MessageDataImpl> MessageData::getImpl() const
{
    return m_impl;
}

} // namespace Nearfield
