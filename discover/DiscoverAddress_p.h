#pragma once

#include <QHostAddress>
#include <QString>

namespace Discover {

// A sender address in the form users read: IPv4-mapped IPv6 addresses in their IPv4 form.
QHostAddress plainAddress(const QHostAddress &address);
QString plainAddressText(const QHostAddress &address);

} // namespace Discover
