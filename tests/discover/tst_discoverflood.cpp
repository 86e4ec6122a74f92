// Discovery under floods from spoofed sources, on links of the test's own: three network
// namespaces, A in the middle, B (10.78.0.0/24, with 50 to 150 extra addresses the floods
// claim as sources) and C (10.79.0.0/24, the well-behaved host). The flood sender, the answer
// counter and an in-process search are this test's own executable run inside a namespace
// (--helper); services and plain searches are example hosts.
#include "DiscoverFakes.h"
#include "HostProcess.h"
#include "HostSides.h"
#include "NetNamespace.h"

#include "discover/DiscoverRateLimit_p.h"
#include "discover/DiscoverUdpPackage_p.h"

#include <discover/DiscoverController>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QLoggingCategory>
#include <QNetworkDatagram>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>
#include <QtTest>

#include <cstdio>

namespace {

const QString kServiceSide = QStringLiteral("10.79.0.1"); // A, towards C
const QString kGoodHost = QStringLiteral("10.79.0.2");    // C
const QString kFloodTarget = QStringLiteral("10.78.0.1"); // A, towards B
const QString kRealUuid = QStringLiteral("0123456789abcdef0123456789abcdef");
constexpr int kFirstSpoofed = 100;
constexpr int kStartTimeoutMs = 20000;
constexpr int kReportTimeoutMs = 20000;

QString spoofedAddress(int index)
{
    return QStringLiteral("10.78.0.%1").arg(kFirstSpoofed + index);
}

QByteArray frame(int type, const QString &json)
{
    return Discover::buildDiscoverUdpPackage(type, json.toUtf8());
}

QByteArray respondOf(int type, const QString &uuid, const QString &ip, const QString &data)
{
    return frame(type, QStringLiteral("{\"service\":\"printer\",\"protocol\":\"tcp\",\"ip\":\"%1\",\"port\":4000,"
                                      "\"uuid\":\"%2\",\"data\":\"%3\"}")
                           .arg(ip, uuid, data));
}

QByteArray keepAliveOf(const QString &uuid)
{
    return frame(Discover::DiscoverUdpKeepAlive, QStringLiteral("{\"service\":\"printer\",\"uuid\":\"%1\"}").arg(uuid));
}

void say(const QString &line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

// What reaches port 30036 of the spoofed addresses, by kind.
struct AnswerCount
{
    int answers = 0;
    qint64 answerBytes = 0;
    int maxAnswerBytes = 0;
    int dataAnswers = 0;
    int keepAlives = 0;
    int byes = 0;
    int keepAliveAnswers = 0;
    int realKeepAliveAnswers = 0; // of the real service's uuid, to the spoofed sources
    QHash<QString, int> perSource;

    void read(QUdpSocket &socket)
    {
        while (socket.hasPendingDatagrams()) {
            const QNetworkDatagram datagram = socket.receiveDatagram();
            Discover::DiscoverUdpPackage package;
            if (!Discover::parseDiscoverUdpPackage(datagram.data(), &package))
                continue;
            if (package.type == Discover::DiscoverUdpRespond) {
                ++answers;
                answerBytes += datagram.data().size();
                maxAnswerBytes = qMax(maxAnswerBytes, int(datagram.data().size()));
                ++perSource[datagram.destinationAddress().toString()];
                Discover::FindDiscoverServiceInfo read;
                if (Discover::readDiscoverJson(package.data, &read, 0) && !read.datas.value(0).isEmpty())
                    ++dataAnswers;
            } else if (package.type == Discover::DiscoverUdpKeepAlive) {
                ++keepAlives;
            } else if (package.type == Discover::DiscoverUdpByeBye) {
                ++byes;
            } else if (package.type == Discover::DiscoverUdpKeepAliveAnswer) {
                ++keepAliveAnswers;
                QString uuid;
                Discover::readDiscoverServiceAndUuid(package.data, nullptr, &uuid);
                realKeepAliveAnswers += uuid == kRealUuid;
            }
        }
    }
    QString text() const
    {
        int maxPerSource = 0;
        for (int count : perSource)
            maxPerSource = qMax(maxPerSource, count);
        return QStringLiteral("answers %1 answerBytes %2 maxAnswerBytes %3 dataAnswers %4 keepAlives %5 byes %6 "
                              "keepAliveAnswers %7 realKeepAliveAnswers %8 maxPerSource %9")
            .arg(answers)
            .arg(answerBytes)
            .arg(maxAnswerBytes)
            .arg(dataAnswers)
            .arg(keepAlives)
            .arg(byes)
            .arg(keepAliveAnswers)
            .arg(realKeepAliveAnswers)
            .arg(maxPerSource);
    }
};

// The flood side in B: sends rounds of datagrams from the spoofed addresses to the target for
// floodMs, counting what comes back, then listens for listenMs more. Prints "flooding",
// "flooded" and a "stats" line.
int runFlood(const QString &kind, int sources, int floodMs, int listenMs)
{
    QUdpSocket counter;
    if (!counter.bind(QHostAddress::AnyIPv4, Discover::kDiscoverUdpPort, QUdpSocket::ShareAddress)) {
        say(QStringLiteral("cannot bind the counter: %1").arg(counter.errorString()));
        return 1;
    }
    std::vector<std::unique_ptr<QUdpSocket>> senders;
    for (int i = 0; i < sources; ++i) {
        senders.push_back(std::make_unique<QUdpSocket>());
        if (!senders.back()->bind(QHostAddress(spoofedAddress(i)), 0)) {
            say(QStringLiteral("cannot bind %1: %2").arg(spoofedAddress(i), senders.back()->errorString()));
            return 1;
        }
    }
    // Each source's round: what it sends, in order.
    std::vector<std::vector<QByteArray>> rounds(static_cast<std::size_t>(sources));
    const QByteArray request = frame(Discover::DiscoverUdpRequest, QStringLiteral("{\"service\":\"printer\",\"protocol\":\"tcp\"}"));
    int pauseMs = 0;
    for (int i = 0; i < sources; ++i) {
        if (kind == QLatin1String("requests")) {
            // The first source sends ten times as much as the others.
            rounds[i].assign(i == 0 ? 10 : 1, request);
        } else {
            // Eight services per source, kept alive, and goodbyes and keep-alives for the real
            // service from every source.
            for (int s = 0; s < 8; ++s) {
                const QString uuid = QStringLiteral("spoof-%1-%2").arg(i).arg(s);
                rounds[i].push_back(respondOf(Discover::DiscoverUdpRespond, uuid, spoofedAddress(i), QStringLiteral("ZGF0YQ==")));
                rounds[i].push_back(keepAliveOf(uuid));
            }
            rounds[i].push_back(respondOf(Discover::DiscoverUdpByeBye, kRealUuid, kServiceSide, QString()));
            rounds[i].push_back(keepAliveOf(kRealUuid));
            pauseMs = 200;
        }
    }
    AnswerCount count;
    qint64 sent = 0;
    QElapsedTimer clock;
    clock.start();
    say(QStringLiteral("flooding request bytes %1").arg(request.size()));
    while (clock.elapsed() < floodMs) {
        for (int i = 0; i < sources; ++i) {
            for (const QByteArray &datagram : rounds[i])
                sent += senders[i]->writeDatagram(datagram, QHostAddress(kFloodTarget), Discover::kDiscoverUdpPort) > 0;
            // A steady flood, not bursts that only overflow the receiver's buffer.
            if (pauseMs > 0)
                QThread::usleep(500);
        }
        QCoreApplication::processEvents();
        count.read(counter);
        QThread::msleep(pauseMs > 0 ? pauseMs : 2);
    }
    say(QStringLiteral("flooded sent %1").arg(sent));
    while (clock.elapsed() < floodMs + listenMs) {
        QCoreApplication::processEvents();
        count.read(counter);
        QThread::msleep(10);
    }
    say(QStringLiteral("stats sent %1 ").arg(sent) + count.text());
    return 0;
}

// A search in A that sweeps again every second; prints the reports that change the found set
// and every report of the real service.
int runSearch()
{
    setDiscoverDataKeys();
    Discover::DiscoverController controller;
    Discover::DiscoverSearchInfo info;
    info.type = 8;
    info.serviceName = QStringLiteral("printer");
    info.searchInterval = 1000;
    info.keepAliveTimeout = 3000;
    info.params.insert(QStringLiteral("exhaustiveCount"), 100000);
    controller.startSearch(info, [](quint64, const Discover::FindDiscoverServiceInfo &found, bool changed) {
        const bool real = found.uuid == kRealUuid;
        if (!changed && !real)
            return;
        say(QStringLiteral("found state %1 changed %2 uuid %3 address %4 data0=%5")
                .arg(found.state)
                .arg(int(changed))
                .arg(found.uuid, found.ip, real ? QString::fromUtf8(found.datas.value(0)) : QStringLiteral("-")));
    });
    say(QStringLiteral("searching"));
    return QCoreApplication::exec();
}

int runHelper(const QStringList &arguments)
{
    QLoggingCategory::setFilterRules(QStringLiteral("meridel_*.info=false"));
    if (arguments.value(0) == QLatin1String("flood"))
        return runFlood(arguments.value(1), arguments.value(2).toInt(), arguments.value(3).toInt(), arguments.value(4).toInt());
    if (arguments.value(0) == QLatin1String("search"))
        return runSearch();
    return 2;
}

} // namespace

class tst_DiscoverFlood : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init() { m_hosts.clear(); }
    void hostsFindEachOtherWithinASecond();
    void requestFloodIsBoundedAndReflectsNoData();
    void spoofedServicesAndForgedGoodbyesLeaveTheRealServiceReported();

private:
    HostProcess *startHost(NetNamespace &where, const QStringList &arguments, const QString &ready, bool helper = false);
    HostProcess *announce(NetNamespace &where, const QStringList &extra = {});
    HostProcess *flood(const QString &kind, int sources, int floodMs, int listenMs);

    HostSides m_sides;
    NetNamespace &m_a = m_sides.first();
    NetNamespace &m_b = m_sides.second();
    NetNamespace m_c;
    std::vector<std::unique_ptr<HostProcess>> m_hosts;
};

void tst_DiscoverFlood::initTestCase()
{
    SET_UP_HOST_SIDES(m_sides, kFloodTarget, QStringLiteral("10.78.0.2"));
    QString error;
    if (!m_c.create(&error))
        QSKIP(qPrintable(QStringLiteral("cannot make network namespaces here: %1").arg(error)));
    QVERIFY2(NetNamespace::join(m_a, kServiceSide, m_c, kGoodHost, &error, QStringLiteral("nfvethb")), qPrintable(error));
    // The sweep and the announced address follow the default route: A's is towards C.
    QVERIFY2(m_a.run({"ip", "route", "add", "default", "dev", "nfvethb0"}, &error), qPrintable(error));
    QVERIFY2(m_b.run({"ip", "route", "add", "default", "dev", "nfveth1"}, &error), qPrintable(error));
    QVERIFY2(m_c.run({"ip", "route", "add", "default", "dev", "nfvethb1"}, &error), qPrintable(error));
    QVERIFY2(m_b.run({"sh", "-c",
                      QStringLiteral("for i in $(seq %1 %2); do ip addr add 10.78.0.$i/24 dev nfveth1 || exit 1; done")
                          .arg(kFirstSpoofed)
                          .arg(kFirstSpoofed + 149)},
                     &error),
             qPrintable(error));
    // The hosts of C's block that do not exist resolve to a link address nobody holds: a
    // sweep's probes to them then leave at once instead of waiting for address resolution in
    // the probe socket's buffer, which a sweep every second would keep full.
    QVERIFY2(m_a.run({"sh", "-c",
                      "for i in $(seq 3 253); do ip neigh replace 10.79.0.$i lladdr 02:00:00:00:00:01 dev nfvethb0 "
                      "nud permanent || exit 1; done"},
                     &error),
             qPrintable(error));
}

HostProcess *tst_DiscoverFlood::startHost(NetNamespace &where, const QStringList &arguments, const QString &ready, bool helper)
{
    m_hosts.push_back(std::make_unique<HostProcess>(where.enterPrefix(), arguments, discoverDataKeySettings(), m_sides.home()));
    HostProcess *host = m_hosts.back().get();
    // A flood makes a log line of every datagram: only the hosts' own lines are kept.
    host->setLibraryLog(false);
    if (helper)
        host->setProgram(QCoreApplication::applicationFilePath());
    return host->startUntil(ready, kStartTimeoutMs) ? host : nullptr;
}

HostProcess *tst_DiscoverFlood::announce(NetNamespace &where, const QStringList &extra)
{
    return startHost(where,
                     QStringList{"listen", "--port", "0", "--announce", "printer", "--type", "8", "--data", "hello",
                                 "--notify-interval", "1000", "--settings", "-"}
                         + extra,
                     QStringLiteral("listening "));
}

HostProcess *tst_DiscoverFlood::flood(const QString &kind, int sources, int floodMs, int listenMs)
{
    return startHost(m_b,
                     {"--helper", "flood", kind, QString::number(sources), QString::number(floodMs), QString::number(listenMs)},
                     QStringLiteral("flooding "), true);
}

void tst_DiscoverFlood::hostsFindEachOtherWithinASecond()
{
    HostProcess *service = announce(m_a);
    QVERIFY(service);
    HostProcess *searcher = startHost(m_c, {"discover", "printer", "--type", "8", "--timeout", "60000", "--settings", "-"},
                                      QStringLiteral("searching "));
    QVERIFY(searcher);
    QElapsedTimer sinceSearch;
    sinceSearch.start();
    QString line;
    QVERIFY2(searcher->waitForLine(QStringLiteral("found online "), &line, kReportTimeoutMs),
             qPrintable(searcher->report()));
    // The data items come after the searcher has answered at its address, still at once.
    QVERIFY2(sinceSearch.elapsed() < 1000, qPrintable(QString::number(sinceSearch.elapsed())));
    QVERIFY2(line.endsWith(QStringLiteral("data0=hello")), qPrintable(line));
    QVERIFY2(service->waitForLine(QStringLiteral("client type 8 address ") + kGoodHost, &line, kReportTimeoutMs),
             qPrintable(service->report()));
}

void tst_DiscoverFlood::requestFloodIsBoundedAndReflectsNoData()
{
    // 151,400 spoofed requests gave 153,533 answers, nine times their bytes with a 200-byte
    // data item, and every claimed source got keep-alives.
    HostProcess *service = announce(m_a, {"--data", QString(200, QLatin1Char('d'))});
    QVERIFY(service);
    constexpr int kSources = 50;
    constexpr int kFloodMs = 5000;
    HostProcess *flooder = flood(QStringLiteral("requests"), kSources, kFloodMs, 5000);
    QVERIFY(flooder);
    QString line;
    const int requestBytes = flooder->lines().constFirst().section(QLatin1Char(' '), -1).toInt();
    // A well-behaved host is found meanwhile, with its data items.
    HostProcess *searcher = startHost(m_c, {"discover", "printer", "--type", "8", "--timeout", "60000", "--settings", "-"},
                                      QStringLiteral("searching "));
    QVERIFY(searcher);
    QVERIFY2(searcher->waitForLine(QStringLiteral("found online "), &line, kReportTimeoutMs),
             qPrintable(searcher->report()));
    QVERIFY2(line.endsWith(QStringLiteral("data0=") + QString(200, QLatin1Char('d'))), qPrintable(line));
    QVERIFY2(flooder->waitForLine(QStringLiteral("flooded "), &line, kReportTimeoutMs), qPrintable(flooder->report()));
    // Keep-alive ticks pass, then the service says goodbye to its clients.
    QTest::qWait(2500);
    service->terminate();
    QVERIFY(service->waitForExit(kStartTimeoutMs));
    QVERIFY2(flooder->waitForLine(QStringLiteral("stats "), &line, kReportTimeoutMs), qPrintable(flooder->report()));
    qInfo("%s", qPrintable(line));
    const int sent = reportField(line, "sent").toInt();
    const int answers = reportField(line, "answers").toInt();
    QVERIFY2(sent > 10000, qPrintable(line));
    // Windows of a second over the flood and the listening after it, one more for the edges.
    const int windows = (kFloodMs + 5000) / 1000 + 2;
    const Discover::DiscoverRateLimit::Limits limits;
    QVERIFY2(answers <= windows * (kSources + limits.global), qPrintable(line));
    QVERIFY2(reportField(line, "maxPerSource").toInt() <= windows * limits.perSource, qPrintable(line));
    QVERIFY2(reportField(line, "maxAnswerBytes").toInt() <= Discover::kMaxUnprovenAnswerFactor * requestBytes, qPrintable(line));
    QCOMPARE(reportField(line, "dataAnswers").toInt(), 0);
    QCOMPARE(reportField(line, "keepAlives").toInt(), 0);
    QCOMPARE(reportField(line, "byes").toInt(), 0);
}

void tst_DiscoverFlood::spoofedServicesAndForgedGoodbyesLeaveTheRealServiceReported()
{
    // 1100 spoofed services kept alive filled a search's places and a real service was not
    // reported for 32 s; a forged goodbye from any address removed a live service.
    HostProcess *search = startHost(m_a, {"--helper", "search"}, QStringLiteral("searching"), true);
    QVERIFY(search);
    constexpr int kSources = 150; // eight services each: 1200
    HostProcess *flooder = flood(QStringLiteral("services"), kSources, 12000, 1000);
    QVERIFY(flooder);
    QString line;
    QVERIFY2(search->waitForLine(QStringLiteral("found state 2 changed 1 uuid spoof-"), &line, kReportTimeoutMs),
             qPrintable(search->report()));
    QTest::qWait(1500); // the places fill
    HostProcess *service = announce(m_c, {"--uuid", kRealUuid});
    QVERIFY(service);
    QElapsedTimer sinceAnnounce;
    sinceAnnounce.start();
    QVERIFY2(search->waitForLine(QStringLiteral("found state 2 changed 1 uuid ") + kRealUuid, &line, kReportTimeoutMs),
             qPrintable(search->report()));
    qInfo("real service reported %lld ms after it announced", sinceAnnounce.elapsed());
    // With its data items; a datagram the flood made the receiver drop may delay them to the
    // next sweep.
    const auto withData = [&] {
        search->waitForLine(QStringLiteral("found state 2"), nullptr, 0);
        const QStringList reports = search->linesStartingWith(QStringLiteral("found state 2 changed "));
        return std::any_of(reports.begin(), reports.end(), [](const QString &report) {
            return report.contains(kRealUuid) && report.endsWith(QStringLiteral("data0=hello"));
        });
    };
    QVERIFY2(QTest::qWaitFor(withData, kReportTimeoutMs), qPrintable(search->report()));
    // Forged goodbyes and keep-alives keep coming from every spoofed source; the real service
    // stays, kept alive by its own keep-alives.
    QVERIFY2(search->waitForLine(QStringLiteral("found state 3 changed 0 uuid ") + kRealUuid, &line, kReportTimeoutMs),
             qPrintable(search->report()));
    QTest::qWait(2000);
    const auto realReports = [&](int state) {
        return search->linesStartingWith(QStringLiteral("found state %1 changed 1 uuid %2").arg(state).arg(kRealUuid)).size();
    };
    QCOMPARE(realReports(0), 0);
    QCOMPARE(realReports(1), 0);
    // Killed without a goodbye, it is reported gone after the keep-alive time-out, whatever
    // strangers say for it.
    service->kill();
    QVERIFY2(search->waitForLine(QStringLiteral("found state 1 changed 1 uuid ") + kRealUuid, &line, kReportTimeoutMs),
             qPrintable(search->report()));
    QCOMPARE(realReports(0), 0);

    // No more than eight services per source and 1024 in all were ever held at once.
    QHash<QString, int> heldBy;
    QHash<QString, QString> sourceOf;
    int held = 0;
    int maxHeld = 0;
    int maxPerSource = 0;
    for (const QString &report : search->lines()) {
        // Only the changes count: the real service's keep-alives and a data update that came
        // apart from its first report are reported as well.
        if (!report.startsWith(QStringLiteral("found ")) || reportField(report, "changed").toInt() != 1)
            continue;
        const QString uuid = reportField(report, "uuid");
        const int state = reportField(report, "state").toInt();
        if (state == 2 && sourceOf.contains(uuid))
            continue;
        if (state == 2) {
            sourceOf.insert(uuid, reportField(report, "address"));
            maxPerSource = qMax(maxPerSource, ++heldBy[sourceOf.value(uuid)]);
            maxHeld = qMax(maxHeld, ++held);
        } else if (sourceOf.contains(uuid)) {
            --heldBy[sourceOf.take(uuid)];
            --held;
        }
    }
    QVERIFY2(maxPerSource <= Discover::kMaxServicesPerSource, qPrintable(QString::number(maxPerSource)));
    QVERIFY2(maxHeld <= Discover::kMaxServicesPerSearch, qPrintable(QString::number(maxHeld)));
    QVERIFY2(maxHeld >= Discover::kMaxServicesPerSearch - Discover::kMaxServicesPerSource,
             qPrintable(QString::number(maxHeld))); // the flood did fill the places
    QVERIFY2(flooder->waitForLine(QStringLiteral("stats "), &line, kReportTimeoutMs), qPrintable(flooder->report()));
    qInfo("%s", qPrintable(line));
    // The search answered no forged keep-alive of the real service, and the spoofed ones' at
    // its answer rate.
    QCOMPARE(reportField(line, "realKeepAliveAnswers").toInt(), 0);
    const Discover::DiscoverRateLimit::Limits limits;
    QVERIFY2(reportField(line, "keepAliveAnswers").toInt() <= (12000 + 1000) / 1000 * 2 * (limits.firstContacts + limits.global),
             qPrintable(line));
}

int main(int argc, char *argv[])
{
    if (argc > 1 && qstrcmp(argv[1], "--helper") == 0) {
        QCoreApplication app(argc, argv);
        return runHelper(app.arguments().mid(2));
    }
    QCoreApplication app(argc, argv);
    tst_DiscoverFlood test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_discoverflood.moc"
