#include "nearfield/core/UsingIpHelper_p.h"

#include <QNetworkInterface>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <unistd.h>

using namespace Nearfield;

namespace {

// When set, the binary prints the lookup's answer and exits: the namespace cases run it so.
const char kPrintUsingIpEnv[] = "NF_TEST_PRINT_USING_IP";

const QByteArray kHeader = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT   \n";

QByteArray row(const char *iface, const char *destination, const char *gateway, const char *flags,
               const char *metric, const char *mask)
{
    return QByteArray(iface) + '\t' + destination + '\t' + gateway + '\t' + flags + "\t0\t0\t" + metric + '\t'
        + mask + "\t0\t0\t0      \n";
}

} // namespace

class tst_UsingIpHelper : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void parseRouteTable_data();
    void parseRouteTable();
    void parseRouteTableFields();
    void isVirtualInterfaceName_data();
    void isVirtualInterfaceName();
    void routeTableFile_data();
    void routeTableFile();
    void inNamespace_data();
    void inNamespace();
};

void tst_UsingIpHelper::parseRouteTable_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("parsed");
    QTest::addColumn<int>("rows");
    QTest::addColumn<QString>("defaultInterface");

    const QByteArray typical = kHeader + row("eth0", "00000000", "010200C0", "0003", "100", "00000000")
        + row("eth0", "000200C0", "00000000", "0001", "100", "00FFFFFF");
    QTest::newRow("typical") << typical << true << 2 << QStringLiteral("eth0");
    QTest::newRow("lowest metric wins, first on a tie")
        << kHeader + row("eth0", "00000000", "0101A8C0", "0003", "600", "00000000")
               + row("wlan0", "00000000", "0101000A", "0003", "100", "00000000")
               + row("eth1", "00000000", "010110AC", "0003", "100", "00000000")
        << true << 3 << QStringLiteral("wlan0");
    QTest::newRow("metric compared unsigned")
        << kHeader + row("eth0", "00000000", "0101A8C0", "0003", "4294967295", "00000000")
               + row("eth1", "00000000", "010110AC", "0003", "0", "00000000")
        << true << 2 << QStringLiteral("eth1");
    QTest::newRow("no default route")
        << kHeader + row("eth0", "000200C0", "00000000", "0001", "0", "00FFFFFF") << true << 1 << QString();
    QTest::newRow("zero mask, other destination")
        << kHeader + row("eth0", "0000000A", "00000000", "0001", "0", "00000000") << true << 1 << QString();
    QTest::newRow("unreachable default skipped")
        << kHeader + row("*", "00000000", "00000000", "0201", "0", "00000000")
               + row("eth2", "00000000", "0101A8C0", "0003", "900", "00000000")
        << true << 2 << QStringLiteral("eth2");
    QTest::newRow("route not up skipped")
        << kHeader + row("eth0", "00000000", "0101A8C0", "0002", "0", "00000000") << true << 1 << QString();
    QTest::newRow("malformed rows skipped")
        << kHeader + "eth0\t00000000\t0101A8C0\n" + row("eth0", "0000000G", "0101A8C0", "0003", "0", "00000000")
               + row("eth1", "00000000", "0101A8C0", "0003", "-5", "00000000")
               + row("eth3", "00000000", "0101A8C0", "0003", "7", "00000000") + "\n\n"
        << true << 1 << QStringLiteral("eth3");
    QTest::newRow("columns found by name")
        << QByteArray("Metric Mask Flags Gateway Destination Iface\n7 00000000 0003 0101A8C0 00000000 enp3s0\n")
        << true << 1 << QStringLiteral("enp3s0");
    QTest::newRow("header only") << kHeader << true << 0 << QString();
    QTest::newRow("empty text") << QByteArray() << false << 0 << QString();
    QTest::newRow("not a route table") << QByteArray("hello\nworld\n") << false << 0 << QString();
}

void tst_UsingIpHelper::parseRouteTable()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, parsed);
    QFETCH(int, rows);
    QFETCH(QString, defaultInterface);

    const std::optional<QVector<RouteEntry>> routes = Nearfield::parseRouteTable(text);
    QCOMPARE(routes.has_value(), parsed);
    if (!routes)
        return;
    QCOMPARE(routes->size(), rows);
    QCOMPARE(defaultRouteInterface(*routes), defaultInterface);
}

void tst_UsingIpHelper::parseRouteTableFields()
{
    const auto routes = Nearfield::parseRouteTable(kHeader + row("eth0", "000200C0", "010200C0", "0003", "202", "00FFFFFF"));
    QVERIFY(routes);
    QCOMPARE(routes->size(), 1);
    const RouteEntry &route = routes->first();
    QCOMPARE(route.interfaceName, QStringLiteral("eth0"));
    QCOMPARE(route.destination, 0x000200C0u);
    QCOMPARE(route.gateway, 0x010200C0u);
    QCOMPARE(route.flags, 0x3u);
    QCOMPARE(route.metric, 202u);
    QCOMPARE(route.mask, 0x00FFFFFFu);
}

void tst_UsingIpHelper::isVirtualInterfaceName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("isVirtual");
    QTest::newRow("vmware lower") << QStringLiteral("vmware0") << true;
    QTest::newRow("VMware adapter") << QStringLiteral("VMware Network Adapter VMnet8") << true;
    QTest::newRow("VirtualBox adapter") << QStringLiteral("VirtualBox Host-Only Network") << true;
    QTest::newRow("VIRTUALBOX upper") << QStringLiteral("VIRTUALBOX1") << true;
    QTest::newRow("prefix cut short") << QStringLiteral("vmwar") << false;
    QTest::newRow("prefix not at start") << QStringLiteral("myvmware0") << false;
    QTest::newRow("ethernet") << QStringLiteral("eth0") << false;
    QTest::newRow("empty") << QString() << false;
}

void tst_UsingIpHelper::isVirtualInterfaceName()
{
    QFETCH(QString, name);
    QFETCH(bool, isVirtual);
    QCOMPARE(Nearfield::isVirtualInterfaceName(name), isVirtual);
}

void tst_UsingIpHelper::routeTableFile_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("viaRoute");
    QTest::newRow("default route on lo") << kHeader + row("lo", "00000000", "00000000", "0001", "0", "00000000") << true;
    QTest::newRow("default route on a missing interface")
        << kHeader + row("nf-missing0", "00000000", "0101A8C0", "0003", "0", "00000000") << false;
    QTest::newRow("no default route") << kHeader + row("lo", "0000007F", "00000000", "0001", "0", "000000FF") << false;
    QTest::newRow("unreadable table") << QByteArray("garbage") << false;
}

// The route path against the interface walk, on route tables written by the test.
void tst_UsingIpHelper::routeTableFile()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, viaRoute);
    if (viaRoute && getInterfaceIpv4(QNetworkInterface::interfaceFromName(QStringLiteral("lo"))).isEmpty())
        QSKIP("lo has no IPv4 address here");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("route")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text);
    file.close();

    const QString expected = viaRoute ? QStringLiteral("127.0.0.1") : getHostInterfaceIp();
    QCOMPARE(UsingIpHelper::getCurrentUsingIp(file.fileName()), expected);
    QCOMPARE(UsingIpHelper::getCurrentUsingIp(dir.filePath(QStringLiteral("absent"))), getHostInterfaceIp());
}

void tst_UsingIpHelper::inNamespace_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("expected");

    QTest::newRow("only lo, down") << QString() << QStringLiteral("127.0.0.1");
    QTest::newRow("only lo, up") << QStringLiteral("ip link set lo up") << QStringLiteral("127.0.0.1");
    QTest::newRow("loopback never walked")
        << QStringLiteral("ip link set lo up; ip addr add 10.5.5.5/8 dev lo") << QStringLiteral("127.0.0.1");
    // walk0 comes first in the walk, so only the route path can answer rt0's address.
    QTest::newRow("default route")
        << QStringLiteral("pair walk0 10.9.9.9/24; pair rt0 192.0.2.10/24; ip route add default via 192.0.2.1 dev rt0")
        << QStringLiteral("192.0.2.10");
    QTest::newRow("lowest metric")
        << QStringLiteral("pair rta 192.0.2.10/24; pair rtb 198.51.100.7/24;"
                          "ip route add default via 192.0.2.1 dev rta metric 200;"
                          "ip route add default via 198.51.100.1 dev rtb metric 50")
        << QStringLiteral("198.51.100.7");
    QTest::newRow("no default route") << QStringLiteral("pair walk0 10.9.9.9/24") << QStringLiteral("10.9.9.9");
    QTest::newRow("default route interface without address")
        << QStringLiteral("pair walk0 10.9.9.9/24; pair rt0; ip route add default dev rt0")
        << QStringLiteral("10.9.9.9");
    QTest::newRow("virtual machine adapters skipped")
        << QStringLiteral("pair VirtualBox1 10.1.1.1/24; pair VMWARE8 10.2.2.2/24; pair eth5 10.3.3.3/24")
        << QStringLiteral("10.3.3.3");
}

// Runs this binary in a network namespace built by the row, and checks that looking the address
// up transmitted nothing on any interface.
void tst_UsingIpHelper::inNamespace()
{
    QFETCH(QString, setup);
    QFETCH(QString, expected);

    if (geteuid() != 0)
        QSKIP("needs root to make network namespaces");
    if (QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty())
        QSKIP("needs unshare and ip");
    if (QProcess::execute(QStringLiteral("unshare"), {QStringLiteral("-n"), QStringLiteral("true")}) != 0)
        QSKIP("cannot make a network namespace here");

    const QString script = QStringLiteral(
        "set -e\n"
        "for c in all default; do { echo 1 > /proc/sys/net/ipv6/conf/$c/disable_ipv6; } 2>/dev/null || true; done\n"
        "pair() { ip link add \"$1\" type veth peer name \"$1p\"; ip link set \"$1\" up; ip link set \"$1p\" up;"
        " if [ -n \"$2\" ]; then ip addr add \"$2\" dev \"$1\"; fi; }\n"
        "txpackets() { sed 's/:/ /' /proc/net/dev | awk 'NR > 2 { s += $11 } END { print s + 0 }'; }\n"
        "%1\n"
        "before=$(txpackets)\n"
        "\"$0\"\n"
        "echo \"TX $before $(txpackets)\"\n").arg(setup);

    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kPrintUsingIpEnv), QStringLiteral("1"));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral("unshare"),
                  {QStringLiteral("-n"), QStringLiteral("sh"), QStringLiteral("-c"), script,
                   QCoreApplication::applicationFilePath()});
    QVERIFY2(process.waitForFinished(20000), qPrintable(process.errorString()));
    const QString output = QString::fromLocal8Bit(process.readAllStandardOutput());
    const QString errors = QString::fromLocal8Bit(process.readAllStandardError());
    QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0, qPrintable(errors));

    QString answer;
    QStringList tx;
    const QStringList lines = output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        if (line.startsWith(QLatin1String("USING_IP ")))
            answer = line.mid(9).trimmed();
        else if (line.startsWith(QLatin1String("TX ")))
            tx = line.mid(3).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    }
    QCOMPARE(answer, expected);
    QCOMPARE(tx.size(), 2);
    QCOMPARE(tx.at(1), tx.at(0));
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsSet(kPrintUsingIpEnv)) {
        std::printf("USING_IP %s\n", qPrintable(UsingIpHelper::getCurrentUsingIp()));
        return 0;
    }
    tst_UsingIpHelper test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_usingiphelper.moc"
