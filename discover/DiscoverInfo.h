#pragma once

#include <QByteArray>
#include <QMap>
#include <QMetaType>
#include <QString>
#include <QVariantMap>

namespace Discover {

// What a host searches for: the strategies by type bit and the wanted service name.
//
// type is a mask of strategy bits, the same for DiscoverServiceInfo:
//   1  SSDP: M-SEARCH and NOTIFY on the multicast group 239.255.255.250, port 1900;
//   2  Bluetooth: accepted, finds and announces nothing;
//   8  a sweep: a request datagram to every host 1 to 253 of /24 blocks, on UDP port 30036.
// Bits may be combined (9: SSDP and the sweep); a service found by both is reported once.
//
// params, read by the sweep (bit 8) at each sweep; the other strategies read none:
//   "layer"           an integer N >= 0: this machine's own /24 and up to N /24 blocks on each
//                     side of it (one block every 200 ms); a negative integer: nothing is
//                     probed; a text: /24 prefixes of three octets separated by ";"
//                     ("192.168.5;10.0.1"). Absent: 0, the own /24 only.
//   "exhaustiveCount" how many sweeps the search makes in all, one per repeat tick
//                     (searchInterval); absent or below 2: one.
struct DiscoverSearchInfo
{
    qint32 type = 0;
    QString serviceName;
    qint32 searchInterval = 0;   // ms between repeat ticks
    qint32 keepAliveTimeout = 0; // ms of silence before a found service is gone; 0 or less: none
    QVariantMap params;          // strategy parameters, see above
};

// What a host announces. Data item 0 travels with the answers to a search, item 1 with the
// goodbye. A sweep's searcher gets them once it has answered at its address (see the README's
// Security model).
struct DiscoverServiceInfo
{
    qint32 type = 0; // mask of strategy bits, as in DiscoverSearchInfo
    QString ip;
    quint16 port = 0;
    QString serviceName;
    QString uuid;
    QVariantMap params;
    QMap<qint32, QByteArray> datas;
    qint32 notifyInterval = 0; // ms between notify ticks
};

// A found service as a search reports it. state: -1 none, 0 goodbye, 1 silent past the
// keep-alive time-out, 2 online, 3 still alive, 4 address or port changed.
struct FindDiscoverServiceInfo
{
    quint64 searchId = 0;
    QString ip;
    quint16 port = 0;
    QString serviceName;
    QString uuid;
    qint32 state = -1;
    QVariantMap params;
    QMap<qint32, QByteArray> datas;
};

// A client that reached one of this host's services.
struct DiscoverCommingClientInfo
{
    quint64 type = 0; // type bit of the strategy that saw the client
    QString ip;
    QString serviceName;
    QString uuid;
};

} // namespace Discover

Q_DECLARE_METATYPE(Discover::FindDiscoverServiceInfo)
Q_DECLARE_METATYPE(Discover::DiscoverCommingClientInfo)
