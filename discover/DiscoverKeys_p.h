#pragma once

#include <QString>

// The literals of discovery on the wire, spelled once.
namespace Discover {
namespace Keys {

#define DISCOVER_KEY(name, text) inline const QString name = QStringLiteral(text);

// Members of the discovery datagram's JSON payload
DISCOVER_KEY(Service, "service")
DISCOVER_KEY(Protocol, "protocol")
DISCOVER_KEY(Ip, "ip")
DISCOVER_KEY(Port, "port")
DISCOVER_KEY(Uuid, "uuid")
DISCOVER_KEY(Data, "data")
DISCOVER_KEY(Tcp, "tcp")

// SSDP
DISCOVER_KEY(SsdpGroup, "239.255.255.250")
DISCOVER_KEY(SsdpMSearchLine, "M-SEARCH * HTTP/1.1")
DISCOVER_KEY(SsdpNotifyLine, "NOTIFY * HTTP/1.1")
DISCOVER_KEY(SsdpAnswerLine, "HTTP/1.1 200 OK")
DISCOVER_KEY(SsdpDiscover, "\"ssdp:discover\"")
DISCOVER_KEY(SsdpAlive, "\"ssdp:alive\"")
DISCOVER_KEY(SsdpByebye, "\"ssdp:byebye\"")
DISCOVER_KEY(SsdpLocationPrefix, "LOCATION: ")
DISCOVER_KEY(SsdpInformationPrefix, "INFORMATION: ")
DISCOVER_KEY(SsdpSearchTargetPrefix, "ST: urn:")
DISCOVER_KEY(SsdpUniqueNamePrefix, "USN: ")
DISCOVER_KEY(SsdpNotificationTargetPrefix, "NT: ")
DISCOVER_KEY(SsdpNotificationSubtypePrefix, "NTS: ")

#undef DISCOVER_KEY

} // namespace Keys
} // namespace Discover
