#include "nearfield/core/MessageReply.h"

#include "nearfield/core/MessageReplyImpl_p.h"

namespace Nearfield {

MessageReply::MessageReply() = default;
MessageReply::MessageReply(const MessageReply &other) = default;
MessageReply &MessageReply::operator=(const MessageReply &other) = default;
MessageReply::~MessageReply() = default;

qint64 MessageReply::getTaskId() const
{
    return m_impl ? m_impl->getTaskId() : 0;
}

QString MessageReply::getIp() const
{
    return m_impl ? m_impl->getIp() : QString();
}

quint16 MessageReply::getPort() const
{
    return m_impl ? m_impl->getPort() : 0;
}

QString MessageReply::getEventData() const
{
    return m_impl ? m_impl->getEventData() : QString();
}

Json::Value MessageReply::getHeader() const
{
    return m_impl ? m_impl->getHeader() : Json::Value();
}

qint64 MessageReply::getTime() const
{
    return m_impl ? m_impl->getTime() : 0;
}

TransferMessageResult MessageReply::getResult() const
{
    return m_impl ? m_impl->getResult() : MessageNoImpl;
}

void MessageReply::setImpl(const std::shared_ptr<MessageReplyImpl> &impl)
{
    m_impl = impl;
}

} // namespace Nearfield
