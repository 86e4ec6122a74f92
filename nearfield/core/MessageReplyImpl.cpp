#include "nearfield/core/MessageReplyImpl_p.h"

namespace Nearfield {

void MessageReplyImpl::reset()
{
    m_taskId = 0;
    m_eventData.clear();
    m_result = MessageNoChannel;
    m_ip.clear();
    m_port = 0;
    m_header = Json::Value();
    m_timeMs = 0;
}

void MessageReplyImpl::setAddress(const QString &ip, quint16 port)
{
    m_ip = ip;
    m_port = port;
}

} // namespace Nearfield
