#pragma once

#include "discover/IMulticast_p.h"

namespace Discover {

// Kinds of SsdpMuliticast::buildRequest.
enum SsdpRequestKind : int {
    SsdpRequestMSearch = 1,
};

// Kinds of SsdpMuliticast::buildAnnouncement.
enum SsdpAnnouncementKind : int {
    SsdpAnnouncementResponse = 0,
    SsdpAnnouncementAlive = 2,
    SsdpAnnouncementByebye = 3,
};

constexpr quint16 kSsdpPort = 1900;
// Where a search takes the answers to its M-SEARCH.
constexpr quint16 kSsdpAnswerPort = 30037;

// The SSDP texts our peers recognise: every line ends with CR LF, no blank line after the
// headers, no body. A message is refused (empty, logged) when a name, uuid or address would
// carry a line break into it, or when it would exceed one discovery datagram.
class SsdpMuliticast : public IMulticast
{
public:
    QByteArray buildRequest(int kind, const DiscoverSearchInfo &info) override;
    QByteArray buildAnnouncement(int kind, const DiscoverServiceInfo &info) override;

    QByteArray buildMSearch(const DiscoverSearchInfo &info);
    QByteArray buildResponse(const DiscoverServiceInfo &info);
    QByteArray buildAlive(const DiscoverServiceInfo &info);
    QByteArray buildByebye(const DiscoverServiceInfo &info);
    QByteArray buildNotifyHead(const DiscoverServiceInfo &info, const QString &nts);
};

} // namespace Discover
