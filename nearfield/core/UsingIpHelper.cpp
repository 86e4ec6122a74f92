#include "nearfield/core/UsingIpHelper_p.h"

#include "nearfield/core/NearfieldLog_p.h"

#include <QFile>
#include <QHostAddress>
#include <QList>
#include <QNetworkInterface>

#include <algorithm>
#include <iterator>

namespace Nearfield {

namespace {

// Route flags of <linux/route.h>: a route that is up, and one that only rejects packets
// ("unreachable", "prohibit"), which carries no interface to take an address from.
constexpr quint32 kRouteUp = 0x0001;
constexpr quint32 kRouteReject = 0x0200;

const char *const kRouteTablePath = "/proc/net/route";

} // namespace

std::optional<QVector<RouteEntry>> parseRouteTable(const QByteArray &text)
{
    const QList<QByteArray> lines = text.split('\n');
    if (lines.isEmpty())
        return std::nullopt;
    // The header names the columns; find ours by name rather than trusting their order.
    const QList<QByteArray> header = lines.first().simplified().split(' ');
    const int ifaceColumn = header.indexOf("Iface");
    const int destinationColumn = header.indexOf("Destination");
    const int gatewayColumn = header.indexOf("Gateway");
    const int flagsColumn = header.indexOf("Flags");
    const int metricColumn = header.indexOf("Metric");
    const int maskColumn = header.indexOf("Mask");
    if (ifaceColumn < 0 || destinationColumn < 0 || gatewayColumn < 0 || flagsColumn < 0
        || metricColumn < 0 || maskColumn < 0)
        return std::nullopt;
    const int neededColumns = 1 + std::max({ifaceColumn, destinationColumn, gatewayColumn, flagsColumn,
                                             metricColumn, maskColumn});

    QVector<RouteEntry> routes;
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).simplified();
        if (line.isEmpty())
            continue;
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < neededColumns)
            continue;
        bool ok[5] = {};
        RouteEntry route;
        route.interfaceName = QString::fromLatin1(fields.at(ifaceColumn));
        route.destination = fields.at(destinationColumn).toUInt(&ok[0], 16);
        route.gateway = fields.at(gatewayColumn).toUInt(&ok[1], 16);
        route.flags = fields.at(flagsColumn).toUInt(&ok[2], 16);
        route.metric = fields.at(metricColumn).toUInt(&ok[3], 10);
        route.mask = fields.at(maskColumn).toUInt(&ok[4], 16);
        if (std::all_of(std::begin(ok), std::end(ok), [](bool b) { return b; }))
            routes.append(route);
    }
    return routes;
}

std::optional<QVector<RouteEntry>> getIpForwardTable(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        NF_LOG(QStringLiteral("getIpforwardTable failed, failed code = %1").arg(int(file.error())));
        return std::nullopt;
    }
    return parseRouteTable(file.readAll());
}

QString defaultRouteInterface(const QVector<RouteEntry> &routes)
{
    const RouteEntry *best = nullptr;
    for (const RouteEntry &route : routes) {
        if (route.destination != 0 || route.mask != 0)
            continue;
        if (!(route.flags & kRouteUp) || (route.flags & kRouteReject))
            continue;
        if (route.interfaceName.isEmpty() || route.interfaceName == QLatin1String("*"))
            continue;
        if (!best || route.metric < best->metric)
            best = &route;
    }
    return best ? best->interfaceName : QString();
}

QString getIpByIndex(int interfaceIndex)
{
    if (interfaceIndex <= 0)
        return QString();
    const QNetworkInterface networkInterface = QNetworkInterface::interfaceFromIndex(interfaceIndex);
    if (!networkInterface.isValid()) {
        NF_LOG(QStringLiteral("addr table is empty"));
        return QString();
    }
    return getInterfaceIpv4(networkInterface);
}

QString getInterfaceIpv4(const QNetworkInterface &networkInterface)
{
    const QList<QNetworkAddressEntry> entries = networkInterface.addressEntries();
    for (const QNetworkAddressEntry &entry : entries) {
        if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol)
            return entry.ip().toString();
    }
    return QString();
}

bool isVirtualInterfaceName(const QString &name)
{
    return name.startsWith(QLatin1String("vmware"), Qt::CaseInsensitive)
        || name.startsWith(QLatin1String("virtualbox"), Qt::CaseInsensitive);
}

QString getHostInterfaceIp()
{
    const QNetworkInterface::InterfaceFlags wanted = QNetworkInterface::IsUp | QNetworkInterface::IsRunning
        | QNetworkInterface::CanBroadcast | QNetworkInterface::CanMulticast;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &networkInterface : interfaces) {
        if (isVirtualInterfaceName(networkInterface.humanReadableName()))
            continue;
        const QNetworkInterface::InterfaceFlags flags = networkInterface.flags();
        if ((flags & wanted) != wanted || (flags & QNetworkInterface::IsLoopBack))
            continue;
        const QString ip = getInterfaceIpv4(networkInterface);
        if (!ip.isEmpty())
            return ip;
    }
    return QHostAddress(QHostAddress::LocalHost).toString();
}

QString UsingIpHelper::getCurrentUsingIp()
{
    return getCurrentUsingIp(QString::fromLatin1(kRouteTablePath));
}

QString UsingIpHelper::getCurrentUsingIp(const QString &routeTablePath)
{
    QString result;
    const std::optional<QVector<RouteEntry>> routes = getIpForwardTable(routeTablePath);
    if (!routes) {
        NF_LOG(QStringLiteral("route table is empty"));
    } else if (!routes->isEmpty()) {
        const QString name = defaultRouteInterface(*routes);
        const int index = name.isEmpty() ? 0 : QNetworkInterface::interfaceIndexFromName(name);
        result = getIpByIndex(index);
        NF_LOG(QStringLiteral("ip = %1").arg(result));
    }
    if (result.isEmpty()) {
        result = getHostInterfaceIp();
        NF_LOG(QStringLiteral("get ip from host address, ip = %1").arg(result));
    }
    return result;
}

} // namespace Nearfield
