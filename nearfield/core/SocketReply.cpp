#include "nearfield/core/SocketReply.h"

#include "nearfield/core/SocketReplyImpl_p.h"

namespace Nearfield {

SocketReply::SocketReply() = default;
SocketReply::SocketReply(const SocketReply &other) = default;
SocketReply &SocketReply::operator=(const SocketReply &other) = default;
SocketReply::~SocketReply() = default;

QString SocketReply::getIp() const
{
    return m_impl ? m_impl->getIp() : QString();
}

quint16 SocketReply::getPort() const
{
    return m_impl ? m_impl->getPort() : 0;
}

ConnectSocketState SocketReply::getConnectState() const
{
    return m_impl ? m_impl->getConnectState() : SocketFailed;
}

ConnectSocketError SocketReply::getErrorCode() const
{
    return m_impl ? m_impl->getErrorCode() : SocketErrorUnset;
}

void SocketReply::setImpl(const std::shared_ptr<SocketReplyImpl> &impl)
{
    m_impl = impl;
}

} // namespace Nearfield
