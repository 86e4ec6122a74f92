#include "discover/DiscoverAddress_p.h"

namespace Discover {

QHostAddress plainAddress(const QHostAddress &address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    // The conversion also succeeds for plain IPv4, hence the protocol check.
    if (isV4 && address.protocol() == QAbstractSocket::IPv6Protocol)
        return QHostAddress(v4);
    return address;
}

QString plainAddressText(const QHostAddress &address)
{
    return plainAddress(address).toString();
}

} // namespace Discover
