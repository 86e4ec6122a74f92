#pragma once

#include <QString>

namespace Discover {

// Names a shared socket: how its datagrams are decoded (1 SSDP, 8 discovery datagram, other
// raw), the port it binds and, for multicast, the group it joins.
struct ShareUdpKey
{
    qint32 type = 0;
    quint16 port = 0;
    bool multicast = false;
    QString group;

    bool operator==(const ShareUdpKey &other) const
    {
        return type == other.type && multicast == other.multicast
               && QString::compare(group, other.group, Qt::CaseInsensitive) == 0 && port == other.port;
    }
};

ShareUdpKey ipExhaustiveKey();
ShareUdpKey ssdpMulticastKey();
ShareUdpKey ssdpAnswerKey();

} // namespace Discover
