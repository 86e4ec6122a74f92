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
// The service side's strategy, owned by a service without strategies of its own.
struct ClientTable
{
    explicit ClientTable(const QString &uuid = QString())
    {
        DiscoverServiceInfo info;
        info.serviceName = QStringLiteral("svc");
        info.uuid = uuid;
        service.init(1, info);
        strategy.setOwner(&service);
    }
    DiscoverService service;
    IpExhaustiveDiscoverServiceStrategy strategy;
};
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

private:
    std::unique_ptr<DiscoverSearch> makeSearch(const QVariantMap &params, QList<Probe> *probes,
                                               IpExhaustiveSearchStrategy **strategy, bool failEvery7th = false);
};

void tst_IpExhaustive::initTestCase()
{
    // The creators the search provider would register, without making a controller.
    DiscoverFactory::instance()->registerSearchCreator(8, [] { return std::make_unique<IpExhaustiveSearchStrategy>(); });
    DiscoverFactory::instance()->registerServiceCreator(8, [] { return std::make_unique<IpExhaustiveDiscoverServiceStrategy>(); });
    DiscoverTimings::sweepPacingMs = 5;
    DiscoverTimings::clientCheckIntervalMs = 10;
}

void tst_IpExhaustive::plan_data()
{
    QTest::addColumn<QString>("ip");
    QTest::addColumn<int>("layer");
    QTest::addColumn<QString>("own");
    QTest::addColumn<int>("ownHost");
    QTest::addColumn<QStringList>("neighbours");
    QTest::newRow("layer 2") << "192.168.3.17" << 2 << "192.168.3.%1" << 17
                             << QStringList{"192.168.2.%1", "192.168.1.%1", "192.168.4.%1", "192.168.5.%1"};
    QTest::newRow("low edge") << "10.0.1.5" << 3 << "10.0.1.%1" << 5 << QStringList{"10.0.2.%1", "10.0.3.%1", "10.0.4.%1"};
    QTest::newRow("high edge") << "10.0.254.5" << 2 << "10.0.254.%1" << 5 << QStringList{"10.0.253.%1", "10.0.252.%1"};
    QTest::newRow("layer 0") << "10.0.7.1" << 0 << "10.0.7.%1" << 1 << QStringList{};
    QStringList all;
    for (int i = 99; i >= 1; --i)
        all.append(QStringLiteral("10.0.%1.%2").arg(i).arg(QStringLiteral("%1")));
    for (int i = 101; i <= 254; ++i)
        all.append(QStringLiteral("10.0.%1.%2").arg(i).arg(QStringLiteral("%1")));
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
    search->init(3, info);
    *strategy = static_cast<IpExhaustiveSearchStrategy *>(search->getStrategies().front().get());
    (*strategy)->setLocalIpSource([] { return QStringLiteral("192.168.3.17"); });
    auto sends = std::make_shared<int>(0);
    (*strategy)->setProbeSender([probes, failEvery7th, sends](const QByteArray &, const QHostAddress &host, quint16 port) -> qint64 {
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
    QCOMPARE(blocksOf(probes), QStringList{"192.168.3 252"});
    QVERIFY(std::none_of(probes.begin(), probes.end(), [](const Probe &p) { return p.host == "192.168.3.17"; }));
    QVERIFY(std::all_of(probes.begin(), probes.end(), [](const Probe &p) { return p.port == 30036; }));
    QVERIFY(strategy->isPacing());
    QTRY_VERIFY_WITH_TIMEOUT(!strategy->isPacing(), 2000);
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
    auto search = makeSearch({{QStringLiteral("layer"), 1}}, &probes, &strategy, true);
    search->start();
    QTRY_VERIFY_WITH_TIMEOUT(!strategy->isPacing(), 5000);
    QSet<QString> distinct;
    for (const Probe &p : probes)
        distinct.insert(p.host);
    QCOMPARE(distinct.size(), 252 + 253 + 253);
    QCOMPARE(probes.size(), distinct.size());
}

void tst_IpExhaustive::queuedBlocksAreNotQueuedTwice()
{
    QList<Probe> probes;
    IpExhaustiveSearchStrategy *strategy = nullptr;
    DiscoverTimings::sweepPacingMs = 100000;
    auto search = makeSearch({{QStringLiteral("layer"), 2}}, &probes, &strategy);
    search->start();
    QCOMPARE(strategy->queuedBlocks(), 4);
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
    strategy.handleClientKeepaliveRespond(QByteArrayLiteral("{\"uuid\":\"abcdef\"}"), QStringLiteral("10.9.9.9"));
    QVERIFY(strategy.isClientProven(QStringLiteral("10.9.9.9")));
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
        QVERIFY(strategy.isClientWaiting(QStringLiteral("10.9.9.9")));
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
    const auto address = [](quint32 host) { return QHostAddress((10u << 24) | host); };
    const QByteArray answer = QByteArrayLiteral("{\"uuid\":\"abcdef\"}");
    for (quint32 host = 1; host <= 10; ++host) {
        strategy.addClient(address(host));
        strategy.handleClientKeepaliveRespond(answer, address(host).toString());
    }
    for (quint32 host = 11; host <= quint32(kMaxClientsPerService) + 200; ++host) {
        ++FakeDiscoverClock::nowMs;
        strategy.addClient(address(host));
    }
    QCOMPARE(strategy.clientCount(), kMaxClientsPerService);
    QCOMPARE(reported.size(), 10);
    for (quint32 host = 1; host <= 10; ++host)
        QVERIFY(strategy.isClientProven(address(host).toString()));
    // The newest requester got a place; the oldest unproven ones went.
    QCOMPARE(strategy.isClientWaiting(address(kMaxClientsPerService + 200).toString()), false);
    QVERIFY(strategy.clientCount() == kMaxClientsPerService);
    QCOMPARE(log.count(QStringLiteral("new ones are not kept")), 0);
}

QTEST_GUILESS_MAIN(tst_IpExhaustive)
#include "tst_ipexhaustive.moc"
