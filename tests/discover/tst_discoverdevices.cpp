// Two devices in two network namespaces joined by a veth pair, each a process of the example
// host (one discovery controller per process): one announces, the other searches. Everything
// they send stays on the test's own link.
#include "DiscoverFakes.h"
#include "HostProcess.h"
#include "HostSides.h"
#include "NetNamespace.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {

// Used both to set up the link and to check the address a searcher reports, so the two cannot
// drift apart.
const QString kFirstAddress = QStringLiteral("10.78.0.1");
const QString kSecondAddress = QStringLiteral("10.78.0.2");
// The hosts are slower under the sanitizers; every wait below is bounded by these.
constexpr int kStartTimeoutMs = 20000;
// Bounds the wait for a single output line. It has to stay well above the keep-alive time of 3000
// that silentServiceIsReportedGone waits out.
constexpr int kReportTimeoutMs = 20000;

// "found online name ... uuid U address A:P method sweep data0=..."
QString field(const QString &line, const QString &name)
{
    const QStringList words = line.split(QLatin1Char(' '));
    const bool port = name == QLatin1String("port");
    const int at = words.indexOf(port ? QStringLiteral("address") : name);
    const QString value = at >= 0 ? words.value(at + 1) : QString();
    if (port)
        return value.section(QLatin1Char(':'), -1);
    return name == QLatin1String("address") ? value.section(QLatin1Char(':'), 0, -2) : value;
}

} // namespace

class tst_DiscoverDevices : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void serviceIsFoundAndSaysGoodbye_data();
    void serviceIsFoundAndSaysGoodbye();
    void silentServiceIsReportedGone_data();
    void silentServiceIsReportedGone();
    void movedPortIsReported();

private:
    HostProcess *announce(NetNamespace &side, const QString &type, const QStringList &extra = {});
    HostProcess *search(NetNamespace &side, const QString &type, const QStringList &extra = {});
    // Returns null when the host does not start or does not print the ready line in time. The
    // pointer belongs to m_hosts and is valid until that is cleared.
    HostProcess *startHost(NetNamespace &where, const QStringList &arguments, const QString &ready);
    // Index 0 is the first namespace and 1 the second, so 1 - index names the opposite side.
    NetNamespace &side(int index) { return index == 0 ? m_first : m_second; }

    HostSides m_sides;
    NetNamespace &m_first = m_sides.first();
    NetNamespace &m_second = m_sides.second();
    std::vector<std::unique_ptr<HostProcess>> m_hosts;
};

void tst_DiscoverDevices::initTestCase()
{
    SET_UP_HOST_SIDES(m_sides, kFirstAddress, kSecondAddress);
    // Multicast joins and sends need a route.
    QString error;
    QVERIFY2(m_sides.addDefaultRoutes(&error), qPrintable(error));
}

HostProcess *tst_DiscoverDevices::startHost(NetNamespace &where, const QStringList &arguments, const QString &ready)
{
    m_hosts.push_back(std::make_unique<HostProcess>(where.enterPrefix(), arguments, discoverDataKeySettings(), m_sides.home()));
    HostProcess *host = m_hosts.back().get();
    return host->startUntil(ready, kStartTimeoutMs) ? host : nullptr;
}

HostProcess *tst_DiscoverDevices::announce(NetNamespace &where, const QString &type, const QStringList &extra)
{
    // Port 0 lets the system choose a free port, which movedPortIsReported relies on to get a
    // different one. The notify interval of 1000 keeps the wait for a keep-alive short.
    return startHost(where,
                     QStringList{"listen", "--port", "0", "--announce", "printer", "--type", type, "--data", "hello",
                                 "--bye-data", "bye", "--notify-interval", "1000", "--settings", "-"}
                         + extra,
                     QStringLiteral("listening "));
}

HostProcess *tst_DiscoverDevices::search(NetNamespace &where, const QString &type, const QStringList &extra)
{
    // The search's own time-out is three times the bound of a single wait, so it does not end the
    // searcher during the first one.
    return startHost(where, QStringList{"discover", "printer", "--type", type, "--timeout", "60000", "--settings", "-"} + extra,
                     QStringLiteral("searching "));
}

void tst_DiscoverDevices::serviceIsFoundAndSaysGoodbye_data()
{
    // The type is a set of bits kept as text for the command line: 8 is the sweep, 1 is SSDP and 9
    // = 8 | 1 is both.
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("serviceSide");
    QTest::addColumn<QString>("serviceAddress");
    QTest::newRow("IP sweep") << "8" << 0 << kFirstAddress;
    QTest::newRow("SSDP") << "1" << 0 << kFirstAddress;
    QTest::newRow("both") << "9" << 0 << kFirstAddress;
    QTest::newRow("both, the other way") << "9" << 1 << kSecondAddress;
}

void tst_DiscoverDevices::serviceIsFoundAndSaysGoodbye()
{
    QFETCH(QString, type);
    QFETCH(int, serviceSide);
    QFETCH(QString, serviceAddress);
    m_hosts.clear();
    HostProcess *service = announce(side(serviceSide), type);
    QVERIFY(service);
    HostProcess *searcher = search(side(1 - serviceSide), type);
    QVERIFY(searcher);

    QString line;
    QVERIFY2(searcher->waitForLine(QStringLiteral("found online "), &line, kReportTimeoutMs),
             qPrintable(searcher->report()));
    QCOMPARE(field(line, "name"), QStringLiteral("printer"));
    QCOMPARE(field(line, "address"), serviceAddress);
    QVERIFY2(line.endsWith(QStringLiteral("data0=hello")), qPrintable(line));
    // The service saw the searcher as its client.
    QVERIFY2(service->waitForLine(QStringLiteral("client type"), &line, kReportTimeoutMs), qPrintable(service->report()));
    // Keep-alives come with every notify.
    QVERIFY2(searcher->waitForLine(QStringLiteral("found alive "), &line, kReportTimeoutMs), qPrintable(searcher->report()));

    service->terminate();
    QVERIFY(service->waitForExit(kStartTimeoutMs));
    QVERIFY2(searcher->waitForLine(QStringLiteral("found gone "), &line, kReportTimeoutMs),
             qPrintable(searcher->report()));
    // Each method reports its goodbye on its own line; one of them carries the goodbye's data.
    QVERIFY2(QTest::qWaitFor([&] { return !searcher->linesStartingWith(QStringLiteral("found gone ")).filter(QStringLiteral("data1=bye")).isEmpty(); },
                             kReportTimeoutMs),
             qPrintable(searcher->report()));
    // With both methods, the first goodbye leaves the service found.
    const int goodbyes = searcher->linesStartingWith(QStringLiteral("found gone ")).size();
    QCOMPARE(goodbyes, type == QLatin1String("9") ? 2 : 1);
}

void tst_DiscoverDevices::silentServiceIsReportedGone_data()
{
    QTest::addColumn<QString>("type");
    QTest::newRow("IP sweep") << "8";
    QTest::newRow("SSDP") << "1";
}

void tst_DiscoverDevices::silentServiceIsReportedGone()
{
    QFETCH(QString, type);
    m_hosts.clear();
    HostProcess *service = announce(m_first, type);
    QVERIFY(service);
    HostProcess *searcher = search(m_second, type, {"--keep-alive", "3000"});
    QVERIFY(searcher);
    QString line;
    QVERIFY2(searcher->waitForLine(QStringLiteral("found online "), &line, kReportTimeoutMs),
             qPrintable(searcher->report()));
    service->kill(); // no goodbye
    QVERIFY2(searcher->waitForLine(QStringLiteral("found silent "), &line, kReportTimeoutMs),
             qPrintable(searcher->report()));
    QCOMPARE(searcher->linesStartingWith(QStringLiteral("found gone ")).size(), 0);
}

void tst_DiscoverDevices::movedPortIsReported()
{
    m_hosts.clear();
    const QStringList sameUuid{"--uuid", "0123456789abcdef0123456789abcdef"};
    HostProcess *before = announce(m_first, "1", sameUuid);
    QVERIFY(before);
    HostProcess *searcher = search(m_second, "1");
    QVERIFY(searcher);
    QString line;
    QVERIFY2(searcher->waitForLine(QStringLiteral("found online "), &line, kReportTimeoutMs),
             qPrintable(searcher->report()));
    const QString oldPort = field(line, "port");
    before->kill();
    HostProcess *after = announce(m_first, "1", sameUuid);
    QVERIFY(after);
    QVERIFY2(searcher->waitForLine(QStringLiteral("found moved "), &line, kReportTimeoutMs), qPrintable(searcher->report()));
    QVERIFY(field(line, "port") != oldPort);
    QCOMPARE(field(line, "address"), kFirstAddress);
}

QTEST_GUILESS_MAIN(tst_DiscoverDevices)
#include "tst_discoverdevices.moc"
