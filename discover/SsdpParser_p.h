#pragma once

#include "discover/DiscoverInfo.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace Discover {

// Kinds of ssdpIsMessageKind: which start line a message has.
enum SsdpMessageKind : int {
    SsdpMessageAnswer = 0,
    SsdpMessageMSearch = 1,
    SsdpMessageNotify = 2,
};

// A received datagram as message lines: decoded as UTF-8 and split at CR LF, empty parts kept.
QStringList ssdpMessageLines(const QByteArray &datagram);

// The rest of the first line (start line included) that starts with prefix, ignoring case; not
// trimmed. Empty when no line does.
QString ssdpHeaderValue(const QStringList &lines, const QString &prefix);

// The first line starts with the start line of the kind, compared case-sensitively.
bool ssdpIsMessageKind(const QStringList &lines, int kind);

// The NTS value is not empty and equals text, ignoring case.
bool ssdpMatchNts(const QStringList &lines, const QString &text);

// The value of prefix ("ST: urn:" or "NT: ") is not empty and equals "serviceName:1", ignoring case.
bool ssdpMatchTarget(const QStringList &lines, const QString &serviceName, const QString &prefix);

// The part before the ":" of a value of the form name:1; false, output untouched, when the value
// does not split into exactly two parts.
bool ssdpHostPort(const QStringList &lines, const QString &prefix, QString *output);

// The address and port of a LOCATION value address:port. A port that is not a number reads as 0;
// one above 65535 is refused rather than cut to 16 bits. False, nothing set, when the value does
// not split into exactly two parts or its port is refused.
bool ssdpReadLocation(const QStringList &lines, QString *address, quint16 *port);

// Address and port (left as they were when LOCATION is unusable), service name from "ST: urn:" or
// else "NT: ", the data item under dataKey from INFORMATION and the uuid from USN. True unless
// the report is null.
bool ssdpReadServiceInfo(const QStringList &lines, int dataKey, FindDiscoverServiceInfo *info);

} // namespace Discover
