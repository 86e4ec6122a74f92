#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>

namespace Discover {

// Text from the network as it may appear in a log line: control characters escaped, so a
// peer cannot forge or split lines.
QString logSafe(const QString &text);
// A datagram for a log line: its size and an escaped prefix of at most 64 bytes, never the
// whole of it.
QString datagramSummary(const QByteArray &bytes);
// A sender address in the form users read: IPv4-mapped IPv6 addresses in their IPv4 form.
QHostAddress plainAddress(const QHostAddress &address);
QString plainAddressText(const QHostAddress &address);
// Whether the text holds a CR or LF (refused in what we announce: it would add SSDP headers).
bool containsLineBreak(const QString &text);

} // namespace Discover
