// The IP-exhaustive method without a network: the sweep planner, the sweep's pacing through a
// probe sender the test holds, and the service's client table on a fake clock.
#include "DiscoverFakes.h"
#include "LogCapture.h"

#include "discover/DiscoverSearch_p.h"
#include "discover/DiscoverService_p.h"
#include "discover/IpExhaustiveDiscoverServiceStrategy_p.h"
#include "discover/IpExhaustiveSearchStrategy_p.h"

#include <QSignalSpy>
#include <QtTest>

using namespace Discover;

namespace {
struct Probe
{
    QString host;
    quint16 port;
};

// The block of each probe ("192.168.3"), in the order sent, counted per run.
QStringList blocksOf(const QList<Probe> &probes)
{
    QStringList blocks;
    for (const Probe &probe : probes) {
        const QString block = probe.host.section(QLatin1Char('.'), 0, 2);
        if (blocks.isEmpty() || blocks.last().section(QLatin1Char(' '), 0, 0) != block)
            blocks.append(block + QStringLiteral(" 0"));
        const int count = blocks.last().section(QLatin1Char(' '), 1).toInt() + 1;
        blocks.last() = block + QStringLiteral(" ") + QString::number(count);
    }
    return blocks;
}
// The service side's strategy, owned by a service without strategies of its own; what it
// sends is kept as {address, type, payload}.
struct Sent
{
    QString to;
    int type;
    QByteArray payload;
    // The length of the whole datagram, where payload is just the data inside it. The bound on
    // answers to unproven requesters is checked on this one.
    int size;
};
// Nothing reaches the network: the sender set below takes the socket's place and keeps each
// datagram. The object must stay where it was made, because the strategy holds its service's
// address and the lambda holds this.
struct ClientTable
{
    explicit ClientTable(const QString &uuid = QString(), const QByteArray &data = QByteArray())
    {
        DiscoverServiceInfo info;
        info.serviceName = QStringLiteral("svc");
        info.uuid = uuid;
        info.ip = QStringLiteral("10.5.0.1");
        info.port = 4000;
        if (!data.isEmpty())
            info.datas.insert(0, data);
        service.init(1, info);
        strategy.setOwner(&service);
        strategy.setDatagramSender([this](const QByteArray &datagram, const QHostAddress &to) {
            DiscoverUdpPackage package;
            parseDiscoverUdpPackage(datagram, &package);
            sent.append({to.toString(), package.type, package.data, int(datagram.size())});
        });
    }
    int sentOf(int type, const QString &to = QString()) const
    {
        return int(std::count_if(sent.begin(), sent.end(),
                                 [&](const Sent &s) { return s.type == type && (to.isEmpty() || s.to == to); }));
    }
    // Declared before the strategy and so destroyed after it, which keeps the owner pointer valid
    // for the strategy's whole life.
    DiscoverService service;
    IpExhaustiveDiscoverServiceStrategy strategy;
    QList<Sent> sent;
};

// Asks for "svc", the name ClientTable gives its service. Its size is also the measure for what an
// unproven requester may get back.
const QByteArray kRequest = buildDiscoverUdpPackage(DiscoverUdpRequest, QByteArrayLiteral("{\"protocol\":\"tcp\",\"service\":\"svc\"}"));
const QByteArray kAnswer = QByteArrayLiteral("{\"uuid\":\"abcdef\"}");

// Feeds a datagram to the strategy as the shared socket would.
template<typename Strategy>
void deliver(Strategy &strategy, const QByteArray &datagram, const QString &from)
{
    DiscoverUdpPackage package;
    QVERIFY(parseDiscoverUdpPackage(datagram, &package));
    // The two strategies have entry points of different names. The branch not taken is discarded
    // at compile time, so neither class needs the other's method.
    if constexpr (std::is_same_v<Strategy, IpExhaustiveDiscoverServiceStrategy>)
        strategy.onProcessUdpPackage(package, QHostAddress(from), 30036);
    else
        strategy.onProcess(package, QHostAddress(from), 30036);
}
} // namespace

class tst_IpExhaustive : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void plan_data();
    void plan();
    void prefixes_data();
    void prefixes();
    void sweepSendsOwnBlockAtOnceThenOneBlockPerTick();
    void failedSendsAreRetriedOnTheNextTick();
    void queuedBlocksAreNotQueuedTwice();
    void listedPrefixesAreProbedAtOnce();
    void sweepsFollowExhaustiveCount_data();
    void sweepsFollowExhaustiveCount();
    void silentClientIsDroppedEvenWithFrequentKeepAlives();
    void answeringClientStays();
    void clientsAreBounded();
    void unprovenRequesterGetsNoDataItems_data();
    void unprovenRequesterGetsNoDataItems();
    void keepAlivesAndGoodbyeOnlyToProvenClients();
    void unprovenClientsExpire();
    void requestFloodIsBounded_data();
    void requestFloodIsBounded();
    void answerWithoutDataIsAnsweredThenReportedWithData();
    void serviceThatNeverSendsDataIsReportedAfterTheWait();
    void floodOfAnswersWithoutDataIsBounded();
    void keepAlivesAndGoodbyesCountOnlyFromTheFoundAddress_data();
    void keepAlivesAndGoodbyesCountOnlyFromTheFoundAddress();

private:
    // Returns the search initialised but not started, so the first block goes out when the test
    // calls start(). The probes list must outlive the search, and *strategy is borrowed from it.
    std::unique_ptr<DiscoverSearch> makeSearch(const QVariantMap &params, QList<Probe> *probes,
                                               IpExhaustiveSearchStrategy **strategy, bool failEvery7th = false);
};

void tst_IpExhaustive::initTestCase()
{
    // The creators the search provider would register, without making a controller.
    DiscoverFactory::instance()->registerSearchCreator(8, [] { return std::make_unique<IpExhaustiveSearchStrategy>(); });
    DiscoverFactory::instance()->registerServiceCreator(8, [] { return std::make_unique<IpExhaustiveDiscoverServiceStrategy>(); });
    // Timers run in real milliseconds, while ages come from the fake clock where a test makes one.
    // A test that needs another pacing or wait sets it and puts a value back at its end.
    DiscoverTimings::sweepPacingMs = 5;
    DiscoverTimings::clientCheckIntervalMs = 10;
    DiscoverTimings::aliveCheckIntervalMs = 10;
    setDiscoverDataKeys();
}

void tst_IpExhaustive::plan_data()
{
    QTest::addColumn<QString>("ip");
    QTest::addColumn<int>("layer");
    QTest::addColumn<QString>("own");
    QTest::addColumn<int>("ownHost");
    QTest::addColumn<QStringList>("neighbours");
    // Layer 2 around block 3 gives 2 and 1, then 4 and 5: downwards first, and the nearest block
    // first on each side.
    QTest::newRow("layer 2") << "192.168.3.17" << 2 << "192.168.3.%1" << 17
                             << QStringList{"192.168.2.%1", "192.168.1.%1", "192.168.4.%1", "192.168.5.%1"};
    // Neighbours run from 1 to 254. Below 10.0.1 there is none left, and the lost ones are not
    // made up for above: layer 3 gives 2, 3 and 4.
    QTest::newRow("low edge") << "10.0.1.5" << 3 << "10.0.1.%1" << 5 << QStringList{"10.0.2.%1", "10.0.3.%1", "10.0.4.%1"};
    QTest::newRow("high edge") << "10.0.254.5" << 2 << "10.0.254.%1" << 5 << QStringList{"10.0.253.%1", "10.0.252.%1"};
    QTest::newRow("layer 0") << "10.0.7.1" << 0 << "10.0.7.%1" << 1 << QStringList{};
    QStringList all;
    // The chained arg() calls put in the number first and then a literal "%1" in place of %2. That
    // leaves "10.0.99.%1", a pattern still open for the host number.
    for (int i = 99; i >= 1; --i)
        all.append(QStringLiteral("10.0.%1.%2").arg(i).arg(QStringLiteral("%1")));
    for (int i = 101; i <= 254; ++i)
        all.append(QStringLiteral("10.0.%1.%2").arg(i).arg(QStringLiteral("%1")));
    // 2147483647 is the largest int, so adding it to 100 would overflow; the layer has to be cut
    // down before the sum. What comes out is each block from 1 to 254 except 100, 253 in all.
    QTest::newRow("huge layer is capped") << "10.0.100.2" << 2147483647 << "10.0.100.%1" << 2 << all;
}

void tst_IpExhaustive::plan()
{
    QFETCH(QString, ip);
    QFETCH(int, layer);
    QFETCH(QString, own);
    QFETCH(int, ownHost);
    QFETCH(QStringList, neighbours);
    const SweepPlan plan = planLayerSweep(ip, layer);
    QCOMPARE(plan.ownPattern, own);
    QCOMPARE(plan.ownHost, ownHost);
    QCOMPARE(plan.neighbourPatterns, neighbours);
}

void tst_IpExhaustive::prefixes_data()
{
    // Accepted are three numbers up to 255 with nothing around them. Nothing is trimmed: one
    // leading blank or a fourth octet is enough to refuse.
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("three octets") << "192.168.5" << true;
    QTest::newRow("four octets") << "192.168.5.1" << false;
    QTest::newRow("octet above 255") << "192.168.256" << false;
    QTest::newRow("name") << "example.com" << false;
    QTest::newRow("placeholder") << "10.0.%1" << false;
    QTest::newRow("blank") << " 10.0.1" << false;
}

void tst_IpExhaustive::prefixes()
{
    QFETCH(QString, prefix);
    QFETCH(bool, accepted);
    QCOMPARE(isBlockPrefix(prefix), accepted);
}

std::unique_ptr<DiscoverSearch> tst_IpExhaustive::makeSearch(const QVariantMap &params, QList<Probe> *probes,
                                                             IpExhaustiveSearchStrategy **strategy, bool failEvery7th)
{
    auto search = std::make_unique<DiscoverSearch>();
    DiscoverSearchInfo info;
    info.type = 8;
    info.serviceName = QStringLiteral("svc");
    info.params = params;
    // init() makes the strategy and start() sends the first block at once, so the fake address and
    // the sender must be set between the two.
    search->init(3, info);
    *strategy = static_cast<IpExhaustiveSearchStrategy *>(search->getStrategies().front().get());
    (*strategy)->setLocalIpSource([] { return QStringLiteral("192.168.3.17"); });
    // Shared, because the lambda outlives this function. It counts attempts, the failed ones
    // included.
    auto sends = std::make_shared<int>(0);
    (*strategy)->setProbeSender([probes, failEvery7th, sends](const QByteArray &, const QHostAddress &host, quint16 port) -> qint64 {
        // A failed send returns -1 and is not recorded, so probes holds what got through. Attempts
        // 7, 14, 21 and so on fail; a retry has a number of its own and usually passes.
        if (failEvery7th && ++*sends % 7 == 0)
            return -1;
        probes->append({host.toString(), port});
        return 1;
    });
    return search;
}

void tst_IpExhaustive::sweepSendsOwnBlockAtOnceThenOneBlockPerTick()
{
    QList<Probe> probes;
    IpExhaustiveSearchStrategy *strategy = nullptr;
    auto search = makeSearch({{QStringLiteral("layer"), 2}}, &probes, &strategy);
    search->start();
    // No event loop has run yet, so this is what start() sent by itself. Hosts 1 to 253 less the
    // own 17 make 252.
    QCOMPARE(blocksOf(probes), QStringList{"192.168.3 252"});
    QVERIFY(std::none_of(probes.begin(), probes.end(), [](const Probe &p) { return p.host == "192.168.3.17"; }));
    QVERIFY(std::all_of(probes.begin(), probes.end(), [](const Probe &p) { return p.port == 30036; }));
    QVERIFY(strategy->isPacing());
    QTRY_VERIFY_WITH_TIMEOUT(!strategy->isPacing(), 2000);
    // The neighbours hold no own host to skip, hence 253 each, in the planner's order. One entry
    // per block shows that a block is finished before the next begins.
    QCOMPARE(blocksOf(probes),
             (QStringList{"192.168.3 252", "192.168.2 253", "192.168.1 253", "192.168.4 253", "192.168.5 253"}));
    const auto hosts = [&] {
        QSet<int> numbers;
        for (const Probe &p : probes)
            numbers.insert(p.host.section(QLatin1Char('.'), 3).toInt());
        return numbers;
    }();
    QVERIFY(!hosts.contains(0) && !hosts.contains(254) && !hosts.contains(255));
}

void tst_IpExhaustive::failedSendsAreRetriedOnTheNextTick()
{
    QList<Probe> probes;
    IpExhaustiveSearchStrategy *strategy = nullptr;
    // Layer 1 gives three blocks, the own one and its neighbours 2 and 4. Sends fail in the first
    // block too, which goes out before the first tick.
    auto search = makeSearch({{QStringLiteral("layer"), 1}}, &probes, &strategy, true);
    search->start();
    QTRY_VERIFY_WITH_TIMEOUT(!strategy->isPacing(), 5000);
    QSet<QString> distinct;
    for (const Probe &p : probes)
        distinct.insert(p.host);
    // 252 + 253 + 253 = 758 hosts, so each one that failed was sent again. The equal sizes below
    // show that those already sent were not repeated along with them.
    QCOMPARE(distinct.size(), 252 + 253 + 253);
    QCOMPARE(probes.size(), distinct.size());
}

void tst_IpExhaustive::queuedBlocksAreNotQueuedTwice()
{
    QList<Probe> probes;
    IpExhaustiveSearchStrategy *strategy = nullptr;
    // Long enough that no tick falls into the test, so the four neighbours of layer 2 stay queued.
    // It must be set before start() begins the pacing.
    DiscoverTimings::sweepPacingMs = 100000;
    auto search = makeSearch({{QStringLiteral("layer"), 2}}, &probes, &strategy);
    search->start();
    QCOMPARE(strategy->queuedBlocks(), 4);
    // A sweep begun while its blocks still wait counts as a sweep but adds none of them again.
    // Otherwise searches that come faster than the pacing would grow the queue without end.
    strategy->search();
    QCOMPARE(strategy->queuedBlocks(), 4);
    QCOMPARE(strategy->sweepCount(), qint64(2));
    DiscoverTimings::sweepPacingMs = 5;
}

void tst_IpExhaustive::listedPrefixesAreProbedAtOnce()
{
    LogCapture log;
    QList<Probe> probes;
    IpExhaustiveSearchStrategy *strategy = nullptr;
    auto search = makeSearch({{QStringLiteral("layer"), QStringLiteral("10.1.2;;10.1.3;1.2.3.4%1")}}, &probes, &strategy);
    search->start();
    QCOMPARE(blocksOf(probes), (QStringList{"10.1.2 253", "10.1.3 253"}));
    QVERIFY(!strategy->isPacing());
    QCOMPARE(log.count(QStringLiteral("is not three octets")), 1);
}

void tst_IpExhaustive::sweepsFollowExhaustiveCount_data()
{
    QTest::addColumn<QVariant>("count");
    QTest::addColumn<bool>("repeatsAfterFirst");
    QTest::newRow("absent") << QVariant() << false;
    QTest::newRow("1") << QVariant(1) << false;
    QTest::newRow("3") << QVariant(3) << true;
}

void tst_IpExhaustive::sweepsFollowExhaustiveCount()
{
    QFETCH(QVariant, count);
    QFETCH(bool, repeatsAfterFirst);
    QList<Probe> probes;
    IpExhaustiveSearchStrategy *strategy = nullptr;
    QVariantMap params;
    if (count.isValid())
        params.insert(QStringLiteral("exhaustiveCount"), count);
    auto search = makeSearch(params, &probes, &strategy);
    search->start();
    QCOMPARE(probes.size(), 252); // no layer: the own block, as with layer 0
    QCOMPARE(strategy->sweepCount(), qint64(1));
    QCOMPARE(strategy->canRepeatSearch(), repeatsAfterFirst);
    if (repeatsAfterFirst) {
        strategy->search();
        strategy->search();
        QVERIFY(!strategy->canRepeatSearch());
    }
}

void tst_IpExhaustive::silentClientIsDroppedEvenWithFrequentKeepAlives()
{
    // Each keep-alive used to restart the client's timer, so a client that never answered
    // was never dropped while the service notified more often than the time-out.
    FakeDiscoverClock clock;
    ClientTable table(QStringLiteral("abcdef"));
    IpExhaustiveDiscoverServiceStrategy &strategy = table.strategy;
    strategy.addClient(QHostAddress(QStringLiteral("10.9.9.9")));
    // Keep-alives go to proven clients, so the proof comes first. Without it the client would be
    // dropped as unproven and the test would say nothing about silence.
    strategy.handleClientKeepaliveRespond(QByteArrayLiteral("{\"uuid\":\"abcdef\"}"), QStringLiteral("10.9.9.9"));
    QVERIFY(strategy.isClientProven(QStringLiteral("10.9.9.9")));
    // Up to twelve fake seconds with a new keep-alive in each. The time-out has to count from the
    // first one left unanswered, or it would start over every second and the client would stay.
    for (int tick = 0; tick < 12 && strategy.clientCount() > 0; ++tick) {
        strategy.keepAliveClients(); // every 1000 ms, never answered
        FakeDiscoverClock::nowMs += 1000;
        QTest::qWait(15);
    }
    QCOMPARE(strategy.clientCount(), 0);
}

void tst_IpExhaustive::answeringClientStays()
{
    FakeDiscoverClock clock;
    ClientTable table(QStringLiteral("abcdef"));
    IpExhaustiveDiscoverServiceStrategy &strategy = table.strategy;
    strategy.addClient(QHostAddress(QStringLiteral("10.9.9.9")));
    strategy.handleClientKeepaliveRespond(QByteArrayLiteral("{\"uuid\":\"abcdef\"}"), QStringLiteral("10.9.9.9"));
    for (int tick = 0; tick < 12; ++tick) {
        strategy.keepAliveClients();
        // A keep-alive makes the client owe an answer and the answer clears that. The twelve
        // rounds are the same as in the silent case above, so here the client stays because it
        // answered.
        QVERIFY(strategy.isClientWaiting(QStringLiteral("10.9.9.9")));
        // The uuid comes in capitals where the service has "abcdef": case does not count in the
        // comparison.
        strategy.handleClientKeepaliveRespond(QByteArrayLiteral("{\"uuid\":\"ABCDEF\"}"), QStringLiteral("10.9.9.9"));
        QVERIFY(!strategy.isClientWaiting(QStringLiteral("10.9.9.9")));
        FakeDiscoverClock::nowMs += 1000;
        QTest::qWait(15);
    }
    QCOMPARE(strategy.clientCount(), 1);
}

void tst_IpExhaustive::clientsAreBounded()
{
    // Requesters that never answer give their place to newcomers; clients that answered keep
    // theirs, and only they reach the host.
    LogCapture log;
    FakeDiscoverClock clock;
    ClientTable table(QStringLiteral("abcdef"));
    IpExhaustiveDiscoverServiceStrategy &strategy = table.strategy;
    QSignalSpy reported(&strategy, &DiscoverServiceStrategy::clientComming);
    // Numbers the requesters through the addresses that begin with 10: host 300 is 10.0.1.44.
    const auto address = [](quint32 host) { return QHostAddress((10u << 24) | host); };
    const QByteArray answer = QByteArrayLiteral("{\"uuid\":\"abcdef\"}");
    for (quint32 host = 1; host <= 10; ++host) {
        strategy.addClient(address(host));
        strategy.handleClientKeepaliveRespond(answer, address(host).toString());
    }
    // One millisecond apart, so the requesters differ in age and the oldest is well defined. With
    // the ten proven ones, kMaxClientsPerService + 200 hosts come, 200 more than fit, so hosts 11
    // to 210 lose their places.
    for (quint32 host = 11; host <= quint32(kMaxClientsPerService) + 200; ++host) {
        ++FakeDiscoverClock::nowMs;
        strategy.addClient(address(host));
    }
    QCOMPARE(strategy.clientCount(), kMaxClientsPerService);
    // Asking is not enough to be reported: the signal came for the ten that answered.
    QCOMPARE(reported.size(), 10);
    for (quint32 host = 1; host <= 10; ++host)
        QVERIFY(strategy.isClientProven(address(host).toString()));
    // The newest requester got a place; the oldest unproven ones went.
    QVERIFY(strategy.hasClient(address(kMaxClientsPerService + 200).toString()));
    QVERIFY(!strategy.hasClient(address(11).toString()));
    QCOMPARE(log.count(QStringLiteral("new ones are not kept")), 0);
}

void tst_IpExhaustive::unprovenRequesterGetsNoDataItems_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("uuid");
    QTest::addColumn<bool>("shortAnswerSent");
    QTest::newRow("200-byte item") << QByteArray(200, 'd') << "abcdef" << true;
    QTest::newRow("20 KB item") << QByteArray(20000, 'd') << "abcdef" << true;
    QTest::newRow("no item") << QByteArray() << "abcdef" << true;
    // An answer that would be more than a few times the request is not sent at all.
    QTest::newRow("huge uuid") << QByteArray(200, 'd') << QString(300, QLatin1Char('a')) << false;
}

void tst_IpExhaustive::unprovenRequesterGetsNoDataItems()
{
    // Every request used to get the data items, so a spoofed request was amplified up to
    // several hundred times towards the address it named.
    QFETCH(QByteArray, data);
    QFETCH(QString, uuid);
    QFETCH(bool, shortAnswerSent);
    FakeDiscoverClock clock;
    ClientTable table(uuid, data);
    QSignalSpy reported(&table.strategy, &DiscoverServiceStrategy::clientComming);
    deliver(table.strategy, kRequest, QStringLiteral("10.9.9.9"));
    // With a uuid of 300 characters even an answer without data items passes the limit. Silence is
    // then the expected result, and there is nothing further to check.
    if (!shortAnswerSent) {
        QCOMPARE(table.sent.size(), 0);
        return;
    }
    QCOMPARE(table.sent.size(), 1);
    QCOMPARE(table.sent.at(0).type, int(DiscoverUdpRespond));
    // The limit is a multiple of the request's size and not a fixed number, so what goes to the
    // address a request names stays in proportion to the request.
    QVERIFY2(table.sent.at(0).size <= kMaxUnprovenAnswerFactor * kRequest.size(), qPrintable(QString::number(table.sent.at(0).size)));
    FindDiscoverServiceInfo read;
    QVERIFY(readDiscoverJson(table.sent.at(0).payload, &read, 0));
    QCOMPARE(read.uuid, uuid);
    QCOMPARE(read.datas.value(0), QByteArray());
    QCOMPARE(reported.size(), 0);
    const QByteArray held = table.service.getInfo().datas.value(0); // as it travels: enciphered
    QCOMPARE(held.isEmpty(), data.isEmpty());
    // It answers at its address: reported, and the data items follow at once and with every
    // later request.
    deliver(table.strategy, buildDiscoverUdpPackage(DiscoverUdpKeepAliveAnswer, QByteArrayLiteral("{\"uuid\":\"ABCDEF\"}")),
            QStringLiteral("10.9.9.9"));
    QCOMPARE(reported.size(), 1);
    deliver(table.strategy, kRequest, QStringLiteral("10.9.9.9"));
    // Three datagrams in all: the short answer, the full one that followed the proof, and the full
    // one to this request. The loop reads the last two.
    QCOMPARE(table.sent.size(), 3);
    for (int i : {1, 2}) {
        QVERIFY(readDiscoverJson(table.sent.at(i).payload, &read, 0));
        QCOMPARE(read.datas.value(0), held);
    }
}

void tst_IpExhaustive::keepAlivesAndGoodbyeOnlyToProvenClients()
{
    FakeDiscoverClock clock;
    ClientTable table(QStringLiteral("abcdef"));
    for (int host = 1; host <= 50; ++host)
        deliver(table.strategy, kRequest, QStringLiteral("10.9.9.%1").arg(host));
    deliver(table.strategy, buildDiscoverUdpPackage(DiscoverUdpKeepAliveAnswer, kAnswer), QStringLiteral("10.9.9.7"));
    table.sent.clear();
    for (int tick = 0; tick < 5; ++tick)
        table.strategy.keepAliveClients();
    table.strategy.quit();
    QCOMPARE(table.sentOf(DiscoverUdpKeepAlive), 5);
    QCOMPARE(table.sentOf(DiscoverUdpKeepAlive, QStringLiteral("10.9.9.7")), 5);
    QCOMPARE(table.sentOf(DiscoverUdpByeBye), 1);
    QCOMPARE(table.sentOf(DiscoverUdpByeBye, QStringLiteral("10.9.9.7")), 1);
}

void tst_IpExhaustive::unprovenClientsExpire()
{
    FakeDiscoverClock clock;
    ClientTable table(QStringLiteral("abcdef"));
    deliver(table.strategy, kRequest, QStringLiteral("10.9.9.1"));
    deliver(table.strategy, kRequest, QStringLiteral("10.9.9.2"));
    deliver(table.strategy, buildDiscoverUdpPackage(DiscoverUdpKeepAliveAnswer, kAnswer), QStringLiteral("10.9.9.2"));
    FakeDiscoverClock::nowMs = DiscoverTimings::clientAnswerTimeoutMs + 1;
    QTRY_VERIFY_WITH_TIMEOUT(!table.strategy.hasClient(QStringLiteral("10.9.9.1")), 2000);
    QVERIFY(table.strategy.hasClient(QStringLiteral("10.9.9.2")));
}

void tst_IpExhaustive::requestFloodIsBounded_data()
{
    QTest::addColumn<int>("sources");
    QTest::addColumn<int>("rounds");
    QTest::addColumn<int>("maxAnswers");
    const DiscoverRateLimit::Limits limits;
    QTest::newRow("one source") << 1 << 5000 << limits.perSource;
    QTest::newRow("spoofed sources") << 600 << 10 << limits.firstContacts + limits.global;
}

void tst_IpExhaustive::requestFloodIsBounded()
{
    // 151,400 spoofed requests used to give as many answers; now a window holds a bounded
    // number whatever the sources, and a host asking meanwhile is answered.
    QFETCH(int, sources);
    QFETCH(int, rounds);
    QFETCH(int, maxAnswers);
    FakeDiscoverClock clock;
    ClientTable table(QStringLiteral("abcdef"), QByteArray(200, 'd'));
    deliver(table.strategy, kRequest, QStringLiteral("10.7.0.1")); // the well-behaved host, proven
    deliver(table.strategy, buildDiscoverUdpPackage(DiscoverUdpKeepAliveAnswer, kAnswer), QStringLiteral("10.7.0.1"));
    table.sent.clear();
    for (int round = 0; round < rounds; ++round) {
        for (int source = 0; source < sources; ++source)
            deliver(table.strategy, kRequest, QStringLiteral("10.8.%1.%2").arg(source / 250).arg(source % 250 + 1));
    }
    // The clock has not moved, so this request falls into the flood's own window, and the proven
    // host is answered all the same. Its one answer is taken off before the flood's are compared
    // with the limit.
    deliver(table.strategy, kRequest, QStringLiteral("10.7.0.1"));
    QCOMPARE(table.sentOf(DiscoverUdpRespond, QStringLiteral("10.7.0.1")), 1);
    QVERIFY2(table.sentOf(DiscoverUdpRespond) - 1 <= maxAnswers, qPrintable(QString::number(table.sent.size())));
    // The next window answers again.
    FakeDiscoverClock::nowMs += DiscoverTimings::answerWindowMs;
    deliver(table.strategy, kRequest, QStringLiteral("10.8.0.1"));
    QCOMPARE(table.sent.last().to, QStringLiteral("10.8.0.1"));
}

namespace {
// The data goes into the JSON as given; left empty, it plays a service that holds its items back
// until the search has answered. The type lets the same body serve as a goodbye.
QByteArray respondFrom(const QString &uuid, const QByteArray &data, int type = DiscoverUdpRespond)
{
    return buildDiscoverUdpPackage(type, QStringLiteral("{\"service\":\"svc\",\"protocol\":\"tcp\",\"ip\":\"10.5.0.1\","
                                                        "\"port\":4000,\"uuid\":\"%1\",\"data\":\"%2\"}")
                                             .arg(uuid, QString::fromLatin1(data))
                                             .toUtf8());
}
QByteArray keepAliveOf(const QString &uuid)
{
    return buildDiscoverUdpPackage(DiscoverUdpKeepAlive, QStringLiteral("{\"service\":\"svc\",\"uuid\":\"%1\"}").arg(uuid).toUtf8());
}
// A running sweep search whose keep-alive answers the test sees.
struct SweepSearch
{
    explicit SweepSearch(int keepAliveTimeout = 0)
    {
        DiscoverSearchInfo info;
        info.type = 8;
        info.serviceName = QStringLiteral("svc");
        info.keepAliveTimeout = keepAliveTimeout;
        info.params.insert(QStringLiteral("layer"), -1);
        search.init(4, info);
        search.start();
        strategy = static_cast<IpExhaustiveSearchStrategy *>(search.getStrategies().front().get());
        strategy->setDatagramSender([this](const QByteArray &datagram, const QHostAddress &to) {
            DiscoverUdpPackage package;
            parseDiscoverUdpPackage(datagram, &package);
            answers.append({to.toString(), package.type, package.data, int(datagram.size())});
        });
    }
    DiscoverSearch search;
    IpExhaustiveSearchStrategy *strategy = nullptr;
    QList<Sent> answers;
    // Default member initialisers run before the constructor's body, so the spy is connected
    // before init() and start(). It must stay below search, which has to exist when the spy
    // connects to it.
    QSignalSpy reports{&search, &DiscoverSearch::discoverService};
};
} // namespace

void tst_IpExhaustive::answerWithoutDataIsAnsweredThenReportedWithData()
{
    FakeDiscoverClock clock;
    SweepSearch sweep;
    // An answer without data items is held back instead of reported, and the search replies with a
    // keep-alive answer, the same message that makes the service side send its items.
    deliver(*sweep.strategy, respondFrom(QStringLiteral("u1"), QByteArray()), QStringLiteral("10.5.0.1"));
    QCOMPARE(sweep.reports.size(), 0);
    QCOMPARE(sweep.answers.size(), 1);
    QCOMPARE(sweep.answers.at(0).type, int(DiscoverUdpKeepAliveAnswer));
    QCOMPARE(sweep.answers.at(0).to, QStringLiteral("10.5.0.1"));
    // The same uuid from elsewhere does not complete the wait.
    deliver(*sweep.strategy, respondFrom(QStringLiteral("u1"), "Zm9yZ2Vk"), QStringLiteral("10.6.6.6"));
    deliver(*sweep.strategy, respondFrom(QStringLiteral("u1"), "ZGF0YQ=="), QStringLiteral("10.5.0.1"));
    QCOMPARE(sweep.reports.size(), 2);
    QCOMPARE(sweep.strategy->waitingForData(), 0);
    QCOMPARE(sweep.reports.at(0).at(1).value<FindDiscoverServiceInfo>().state, 2);
    // The stranger's copy came first; the service's own answer confirms the entry and takes it
    // over, so its keep-alives count from where it answered.
    QCOMPARE(sweep.search.foundAddress(QStringLiteral("u1"), 8), QStringLiteral("10.5.0.1"));
    QVERIFY(sweep.search.isConfirmed(QStringLiteral("u1")));
}

void tst_IpExhaustive::serviceThatNeverSendsDataIsReportedAfterTheWait()
{
    SweepSearch sweep;
    // Set before the answer comes in, because the wait begins with it. The wait runs on a real
    // timer, so this test needs no fake clock.
    DiscoverTimings::dataWaitMs = 20;
    deliver(*sweep.strategy, respondFrom(QStringLiteral("u2"), QByteArray()), QStringLiteral("10.5.0.2"));
    QCOMPARE(sweep.reports.size(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(sweep.reports.size(), 1, 2000);
    QCOMPARE(sweep.reports.at(0).at(1).value<FindDiscoverServiceInfo>().uuid, QStringLiteral("u2"));
    // The service is reported all the same, so the host does not miss it, but it stays unconfirmed
    // for want of the items.
    QVERIFY(!sweep.search.isConfirmed(QStringLiteral("u2")));
    DiscoverTimings::dataWaitMs = 500;
}

void tst_IpExhaustive::floodOfAnswersWithoutDataIsBounded()
{
    // Each answer without data items makes the search wait and answer: spoofed ones must not
    // grow the wait without limit nor make it answer at the rate they come.
    FakeDiscoverClock clock;
    SweepSearch sweep;
    for (int i = 0; i < 1500; ++i)
        deliver(*sweep.strategy, respondFrom(QStringLiteral("spoof-%1").arg(i), QByteArray()),
                QStringLiteral("10.8.%1.%2").arg(i / 8 / 250).arg(i / 8 % 250 + 1)); // eight per source
    QCOMPARE(sweep.strategy->waitingForData(), kMaxServicesPerSearch);
    // When the wait is full, its oldest entry is reported unconfirmed to make room for the new
    // one. Each of the 1500 is thus either waiting or reported, and none is lost.
    QCOMPARE(sweep.reports.size(), 1500 - kMaxServicesPerSearch); // the oldest, as they are
    QVERIFY(!sweep.search.isConfirmed(QStringLiteral("spoof-0")));
    const DiscoverRateLimit::Limits limits;
    QVERIFY2(sweep.answers.size() <= limits.firstContacts + limits.global, qPrintable(QString::number(sweep.answers.size())));
    // A real service meanwhile: its answer with the data items completes its wait.
    FakeDiscoverClock::nowMs += DiscoverTimings::answerWindowMs;
    deliver(*sweep.strategy, respondFrom(QStringLiteral("real"), QByteArray()), QStringLiteral("10.5.0.1"));
    // The new window has budget again, so the real service gets its reply and can go on to send
    // its items.
    QCOMPARE(sweep.answers.last().to, QStringLiteral("10.5.0.1"));
    deliver(*sweep.strategy, respondFrom(QStringLiteral("real"), "ZGF0YQ=="), QStringLiteral("10.5.0.1"));
    QVERIFY(sweep.search.isConfirmed(QStringLiteral("real")));
}

void tst_IpExhaustive::keepAlivesAndGoodbyesCountOnlyFromTheFoundAddress_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<bool>("counts");
    QTest::newRow("the found address") << "10.5.0.1" << true;
    QTest::newRow("another address") << "10.6.6.6" << false;
}

void tst_IpExhaustive::keepAlivesAndGoodbyesCountOnlyFromTheFoundAddress()
{
    // A forged goodbye from anywhere used to remove a live service, and forged keep-alives
    // kept a dead one alive and were answered.
    QFETCH(QString, from);
    QFETCH(bool, counts);
    FakeDiscoverClock clock;
    SweepSearch sweep(5000);
    deliver(*sweep.strategy, respondFrom(QStringLiteral("u1"), "ZGF0YQ=="), QStringLiteral("10.5.0.1"));
    QCOMPARE(sweep.reports.size(), 1);
    FakeDiscoverClock::nowMs = 4000;
    deliver(*sweep.strategy, keepAliveOf(QStringLiteral("u1")), from);
    // A keep-alive from elsewhere is dropped whole: it brings neither a reply nor a report.
    QCOMPARE(sweep.answers.size(), counts ? 1 : 0);
    QCOMPARE(sweep.reports.size(), counts ? 2 : 1);
    // Silent from the found address past the time-out: gone, whoever else keeps it alive.
    FakeDiscoverClock::nowMs = counts ? 9500 : 5500;
    // The time-out is 5000. Heard at 4000, the service is 5500 silent at 9500; not heard, it is
    // 5500 silent at 5500. If the stranger's keep-alive counted, the service would last until 9000
    // and this wait would fail.
    QTRY_VERIFY_WITH_TIMEOUT(!sweep.search.hasService(QStringLiteral("u1"), 8), 5000);
    // Found again, so that there is something for the goodbye to remove. The reports are counted
    // after this one, which leaves the goodbye's own effect.
    deliver(*sweep.strategy, respondFrom(QStringLiteral("u1"), "ZGF0YQ=="), QStringLiteral("10.5.0.1"));
    const int before = sweep.reports.size();
    deliver(*sweep.strategy, respondFrom(QStringLiteral("u1"), "Ynll", DiscoverUdpByeBye), from);
    QCOMPARE(sweep.search.hasService(QStringLiteral("u1"), 8), !counts);
    QCOMPARE(sweep.reports.size(), before + (counts ? 1 : 0));
}

QTEST_GUILESS_MAIN(tst_IpExhaustive)
#include "tst_ipexhaustive.moc"
