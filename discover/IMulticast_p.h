#pragma once

#include "discover/DiscoverInfo.h"

#include <QByteArray>

namespace Discover {

// Builds the text messages of a multicast discovery method. An empty array means the kind is
// not one of the builder's, or the message is refused.
class IMulticast
{
public:
    virtual ~IMulticast();
    virtual QByteArray buildRequest(int kind, const DiscoverSearchInfo &info) = 0;
    virtual QByteArray buildAnnouncement(int kind, const DiscoverServiceInfo &info) = 0;
};

} // namespace Discover
