#pragma once

#include <QByteArray>
#include <QMap>
#include <QMetaType>
#include <QString>
#include <QVariantMap>

namespace Discover {

// What a host searches for: the strategies by type bit and the wanted service name.
struct DiscoverSearchInfo
{
    qint32 type = 0;
    QString serviceName;
    qint32 searchInterval = 0;   // ms between repeat ticks
    qint32 keepAliveTimeout = 0; // ms of silence before a found service is gone; 0 or less: none
    QVariantMap params;
};

// What a host announces. Data item 0 travels with the answers to a search, item 1 with the
// goodbye.
struct DiscoverServiceInfo
{
    qint32 type = 0;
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
