#include "nearfield/core/SocketReplyImpl_p.h"

namespace Nearfield {

void SocketReplyImpl::setAddress(const QString &ip, quint16 port)
{
    m_ip = ip;
    m_port = port;
}

void SocketReplyImpl::reset()
{
    m_ip.clear();
    m_errorCode = SocketErrorUnset;
    m_port = 0;
    m_connectState = SocketUnconnected;
}

} // namespace Nearfield
