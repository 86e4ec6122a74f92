#pragma once

#include "discover/DiscoverInfo.h"

#include <QByteArray>
#include <QMetaType>

namespace Discover {

// The framed datagram of the IP-exhaustive strategies: magic, version, type, payload length
// (big-endian), then the UTF-8 JSON payload.
struct DiscoverUdpPackage
{
    qint8 version = 0;
    qint32 type = 0; // the frame's unsigned 16-bit type
    QByteArray data;
};

enum DiscoverUdpType : qint32 {
    DiscoverUdpRequest = 1,
    DiscoverUdpRespond = 2,
    DiscoverUdpKeepAlive = 3,
    DiscoverUdpKeepAliveAnswer = 4,
    DiscoverUdpByeBye = 255,
};

constexpr quint32 kDiscoverUdpMagic = 0x5B8379B1u;
constexpr int kDiscoverUdpHeaderSize = 11;
// Every datagram of this kind is addressed to this port, whatever port it came from.
constexpr quint16 kDiscoverUdpPort = 30036;
// Largest datagram discovery sends: below the 65507 bytes of a UDP datagram over IPv4, with
// room to spare, so one announcement never needs more than one datagram.
constexpr int kMaxDiscoverDatagramSize = 60000;

// The datagram, or an empty array (logged) when it would exceed kMaxDiscoverDatagramSize:
// a cut payload would be unreadable JSON at the peer.
QByteArray buildDiscoverUdpPackage(int type, const QByteArray &payload);

// True when the datagram holds the magic; the frame that follows it is read into the record.
// Missing header fields read as 0, the payload is at most what the datagram holds.
bool parseDiscoverUdpPackage(const QByteArray &datagram, DiscoverUdpPackage *package);

// Reads a respond or bye-bye payload into the report: "service", "ip", "uuid" and "data" (under
// dataKey) as text, "port" as a number. False, leaving the report as it was, when the payload is
// not JSON, a member has the wrong kind, or the port is not a whole number from 0 to 65535.
bool readDiscoverJson(const QByteArray &payload, FindDiscoverServiceInfo *info, int dataKey);

// Reads "service" and "uuid" of a request, keep-alive or keep-alive answer payload as text (a
// null pointer skips its member). False, leaving both as they were, when the payload is not JSON
// or a member read is an array or an object.
bool readDiscoverServiceAndUuid(const QByteArray &payload, QString *service, QString *uuid);

} // namespace Discover

Q_DECLARE_METATYPE(Discover::DiscoverUdpPackage)
