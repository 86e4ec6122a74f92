// discover: search for a service by name and print what is found.

#include "HostCommands.h"
#include "HostCommon.h"
#include "HostOutput.h"

#include <discover/DiscoverController>

#include <QCoreApplication>
#include <QMap>
#include <QStringList>
#include <QTimer>

#include <memory>

using namespace Nearfield;

namespace {

// One word each, so a line splits into fields at its spaces.
QString discoverStateName(int state)
{
    switch (state) {
    case 0:
        return QStringLiteral("gone"); // said goodbye
    case 1:
        return QStringLiteral("silent"); // no word within the keep-alive time-out
    case 2:
        return QStringLiteral("online");
    case 3:
        return QStringLiteral("alive");
    case 4:
        return QStringLiteral("moved");
    default:
        return QStringLiteral("unknown");
    }
}

QString methodName(quint64 type)
{
    if (type == 1)
        return QStringLiteral("ssdp");
    if (type == 8)
        return QStringLiteral("sweep");
    return QString::number(type);
}

} // namespace

int runDiscover(const HostOptions &options)
{
    NearFieldManager manager;
    if (!initManager(manager, options))
        return HostExitFailed;
    Discover::DiscoverSearchInfo info;
    info.type = options.discoverType;
    info.serviceName = options.positionals.at(0);
    info.keepAliveTimeout = options.keepAliveMs;
    info.searchInterval = options.searchIntervalMs;
    info.params.insert(QStringLiteral("layer"), 0);
    // Every answer and keep-alive is a report: a line only for a change of what a service
    // (its uuid and name, as one method sees it) is. Bounded like the search's own table.
    constexpr int kMaxServices = 1024;
    auto seen = std::make_shared<QMap<QString, QString>>();
    const quint64 id = manager.getDiscoverController()->startSearch(
        info, [seen](quint64 type, const Discover::FindDiscoverServiceInfo &found, bool) {
            const QString key = QStringLiteral("%1\n%2\n%3").arg(type).arg(found.uuid, found.serviceName);
            if (!seen->contains(key) && seen->size() >= kMaxServices)
                return;
            QString line = QStringLiteral("found %1 name %2 uuid %3 address %4 method %5")
                               .arg(discoverStateName(found.state), printable(found.serviceName), printable(found.uuid),
                                    printable(hostPort(found.ip, found.port)), methodName(type));
            for (auto it = found.datas.constBegin(); it != found.datas.constEnd(); ++it)
                line += QStringLiteral(" data%1=%2").arg(it.key()).arg(printable(QString::fromUtf8(it.value())));
            if (seen->value(key) == line)
                return;
            seen->insert(key, line);
            printLine(line);
        });
    if (id == 0) {
        printLine(QStringLiteral("search refused"));
        stopManager(manager);
        return HostExitFailed;
    }
    printLine(QStringLiteral("searching for %1 (%2 ms)").arg(printable(info.serviceName)).arg(options.timeoutMs));
    QTimer::singleShot(options.timeoutMs, &manager, [] { QCoreApplication::quit(); });
    const int result = QCoreApplication::exec();
    stopManager(manager);
    if (result != HostExitOk)
        return result;
    if (seen->isEmpty()) {
        printLine(QStringLiteral("nothing found: no service %1 answered within %2 ms")
                      .arg(printable(info.serviceName))
                      .arg(options.timeoutMs));
        return HostExitFailed;
    }
    return HostExitOk;
}
