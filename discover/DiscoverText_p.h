#pragma once

#include "discover/DiscoverInfo.h"

#include <QByteArray>
#include <QString>

namespace Discover {

// True when the text holds a CR or an LF, which would end an SSDP header line early and let the
// rest of the text stand as headers of its own.
bool hasLineBreak(const QString &text);

// The name of the first field of the record that SSDP carries as header text ("serviceName",
// "uuid" or "ip") holding a line break, or an empty string when none does.
QString serviceFieldWithLineBreak(const DiscoverServiceInfo &info);

// Text from the network as a log line may show it: control characters escaped, at most
// kMaxLoggedChars characters followed by the full length.
QString escapedForLog(const QString &text);

// A datagram as a log line may show it: its size and an escaped prefix of at most 64 bytes,
// never the whole bytes.
QString datagramForLog(const QByteArray &datagram);

constexpr int kMaxLoggedChars = 128;
constexpr int kMaxLoggedDatagramBytes = 64;

} // namespace Discover
