#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

#include <optional>

class QNetworkInterface;

namespace Nearfield {

// One row of the kernel's IPv4 route table (/proc/net/route).
struct RouteEntry
{
    QString interfaceName;
    quint32 destination = 0;
    quint32 gateway = 0;
    quint32 mask = 0;
    quint32 flags = 0;
    quint32 metric = 0;
};

// Reads the text of /proc/net/route. No value when the text is not a route table (no header
// with the columns we need); rows that cannot be read are skipped.
std::optional<QVector<RouteEntry>> parseRouteTable(const QByteArray &text);

// The route table of the file at path; no value when it cannot be read or parsed.
std::optional<QVector<RouteEntry>> getIpForwardTable(const QString &path);

// Interface of the usable default route (0.0.0.0/0) with the lowest metric, the first listed
// on a tie; empty when there is none.
QString defaultRouteInterface(const QVector<RouteEntry> &routes);

// First IPv4 address of the interface with that index; empty for index 0 or no address.
QString getIpByIndex(int interfaceIndex);

// Text of the interface's first IPv4 address entry, or empty.
QString getInterfaceIpv4(const QNetworkInterface &networkInterface);

// Whether the name starts with "vmware" or "virtualbox", ignoring case.
bool isVirtualInterfaceName(const QString &name);

// Walks the interfaces that are up, running, broadcast and multicast capable and not loopback,
// skipping virtual machine adapters; "127.0.0.1" when none has an IPv4 address.
QString getHostInterfaceIp();

class UsingIpHelper
{
public:
    // This machine's IPv4 address as text, never empty. Reads tables only; sends nothing.
    static QString getCurrentUsingIp();
    // The same with another route table file, so tests can give fixtures.
    static QString getCurrentUsingIp(const QString &routeTablePath);
};

} // namespace Nearfield
