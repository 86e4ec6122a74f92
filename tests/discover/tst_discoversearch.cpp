// The merge of strategy reports per uuid and the liveness of found services, without sockets:
// fake strategies on the bits 16 and 32 report what each row says.
#include "DiscoverFakes.h"
#include "LogCapture.h"

#include "discover/DiscoverSearch_p.h"
#include "nearfield/core/NearfieldAesCbc_p.h"

#include <QSignalSpy>
#include <QtTest>

using namespace Discover;

namespace {
// "bit:state:uuid[:ip[:port]]"
FindDiscoverServiceInfo reportFrom(const QString &step, quint64 *bit)
{
    const QStringList parts = step.split(QLatin1Char(':'));
    *bit = parts.value(0).toULongLong();
    FindDiscoverServiceInfo report;
    // As the rows below use them, state 2 is online, 0 goodbye, 1 timed out, 3 keep-alive and 4 a
    // move. A state that is missing or no number becomes 0 and so reads as a goodbye.
    report.state = parts.value(1).toInt();
    report.uuid = parts.value(2);
    report.serviceName = QStringLiteral("svc");
    report.ip = parts.value(3, QStringLiteral("10.0.0.1"));
    report.port = quint16(parts.value(4, QStringLiteral("5000")).toUInt());
    return report;
}

// Turns one recorded discoverService emission into "bit:state:changed:uuid:ip", with "same" for a
// false flag, so that rows compare as text. The port is left out: a move shows by its address
// alone.
QString describe(const QList<QVariant> &emission)
{
    const auto info = emission.at(1).value<FindDiscoverServiceInfo>();
    return QStringLiteral("%1:%2:%3:%4:%5")
        .arg(emission.at(0).toULongLong())
        .arg(info.state)
        .arg(emission.at(2).toBool() ? QStringLiteral("changed") : QStringLiteral("same"))
        .arg(info.uuid, info.ip);
}

// The search keeps ownership, so the pointer lasts as long as the search does. The cast holds
// because the strategies on these bits are the fakes. A bit the search was not given yields null.
FakeSearchStrategy *strategyOf(DiscoverSearch &search, quint64 bit)
{
    for (const auto &strategy : search.getStrategies()) {
        if (strategy->strategyType() == bit)
            return static_cast<FakeSearchStrategy *>(strategy.get());
    }
    return nullptr;
}

// Gives a search that already runs, with both bits and the id 7 that merge() expects in the
// reports. A time-out of 0, the default, leaves the liveness check off, so tests of the merge
// alone need no fake clock.
std::unique_ptr<DiscoverSearch> makeSearch(qint32 keepAliveTimeout = 0)
{
    auto search = std::make_unique<DiscoverSearch>();
    DiscoverSearchInfo info;
    info.type = 16 | 32;
    info.serviceName = QStringLiteral("svc");
    info.keepAliveTimeout = keepAliveTimeout;
    search->init(7, info);
    search->start();
    return search;
}

// A search under the fake clock, its bit-16 strategy and a spy on its reports, once that
// strategy found "u" online: where every liveness case starts.
struct WatchedService
{
    // Members are initialised in the order they are declared, whatever this list says: the clock
    // first, so that the search starts on fake time, then the search, from which the strategy and
    // the spy are taken. Reordering the fields would break that.
    explicit WatchedService(qint32 keepAliveTimeout)
        : search(makeSearch(keepAliveTimeout))
        , strategy(strategyOf(*search, 16))
        , spy(search.get(), &DiscoverSearch::discoverService)
    {
        // The spy's first entry and the start of the watch: the tests count from 1 and measure the
        // time-out from here.
        report(QStringLiteral("16:2:u"));
    }
    // An online or goodbye report of the strategy's, "bit:state:uuid[:ip[:port]]".
    void report(const QString &step) { strategy->updateServiceKeepAlive(false, reportFrom(step, &bit)); }

    FakeDiscoverClock clock;
    std::unique_ptr<DiscoverSearch> search;
    FakeSearchStrategy *strategy;
    QSignalSpy spy;
    quint64 bit = 0;
};
} // namespace

// Qt Test runs the private slots in the order declared, initTestCase() once at the start and
// cleanup() after each function and each data row. A slot ending in _data fills the table for its
// namesake.
class tst_DiscoverSearch : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void merge_data();
    void merge();
    void dataItemsAreDeciphered();
    void keepAliveFromMovedServiceReportsTheMoveFirst();
    void silenceIsReportedAfterTheTimeout();
    void onlineReportDoesNotRestartLiveness();
    void goodbyeEndsTheWatchSoAReturnIsNotDeclaredGone();
    void noLivenessCheckWithoutTimeout();
    void foundServicesAreBounded();
    void foundServicesAreBoundedPerSourceAndUnconfirmedGoFirst_data();
    void foundServicesAreBoundedPerSourceAndUnconfirmedGoFirst();
    void stopEndsStrategiesAndTicks();
};

void tst_DiscoverSearch::initTestCase()
{
    qRegisterMetaType<FindDiscoverServiceInfo>("Discover::FindDiscoverServiceInfo");
    registerFakeStrategies();
    setDiscoverDataKeys();
    // The check runs on a real timer while ages are read from the fake clock. With 20 ms, a wait
    // of 60 ms leaves time for a few ticks at whatever fake time a test has set.
    DiscoverTimings::aliveCheckIntervalMs = 20;
}

// The clock is shared by the whole process. Putting the steady one back here keeps a fake from
// reaching the next test, even when a failed check left the function early.
void tst_DiscoverSearch::cleanup()
{
    DiscoverTimings::clock = &DiscoverTimings::steadyClockMs;
}

void tst_DiscoverSearch::merge_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("first online is a change") << QStringList{"16:2:u"} << QStringList{"16:2:changed:u:10.0.0.1"};
    QTest::newRow("second strategy online is not")
        << QStringList{"16:2:u", "32:2:u:10.0.0.9"} << QStringList{"16:2:changed:u:10.0.0.1", "32:2:same:u:10.0.0.1"};
    // "changed" marks the service appearing or vanishing as a whole. Bits 16 and 32 both hold it,
    // so the goodbye of 16 is "same" and that of 32, the last holder, is "changed".
    QTest::newRow("goodbye of one of two strategies keeps it")
        << QStringList{"16:2:u", "32:2:u", "16:0:u", "32:0:u"}
        << QStringList{"16:2:changed:u:10.0.0.1", "32:2:same:u:10.0.0.1", "16:0:same:u:10.0.0.1", "32:0:changed:u:10.0.0.1"};
    QTest::newRow("goodbye then return")
        << QStringList{"16:2:u", "16:0:u", "16:2:u"}
        << QStringList{"16:2:changed:u:10.0.0.1", "16:0:changed:u:10.0.0.1", "16:2:changed:u:10.0.0.1"};
    QTest::newRow("timeout of the last strategy removes it")
        << QStringList{"16:2:u", "16:1:u"} << QStringList{"16:2:changed:u:10.0.0.1", "16:1:changed:u:10.0.0.1"};
    QTest::newRow("keep-alive of unknown reaches nothing") << QStringList{"16:3:u"} << QStringList{};
    QTest::newRow("goodbye of unknown reaches nothing") << QStringList{"16:0:u"} << QStringList{};
    QTest::newRow("move of unknown reaches nothing") << QStringList{"16:4:u"} << QStringList{};
    QTest::newRow("keep-alive of known")
        << QStringList{"16:2:u", "16:3:u"} << QStringList{"16:2:changed:u:10.0.0.1", "16:3:same:u:10.0.0.1"};
    QTest::newRow("move changes the stored address")
        << QStringList{"16:2:u", "16:4:u:10.0.0.5:6000", "32:2:u"}
        << QStringList{"16:2:changed:u:10.0.0.1", "16:4:same:u:10.0.0.5", "32:2:same:u:10.0.0.5"};
    QTest::newRow("unknown state dropped") << QStringList{"16:2:u", "16:9:u"} << QStringList{"16:2:changed:u:10.0.0.1"};
    QTest::newRow("uuids are exact")
        << QStringList{"16:2:u", "16:2:U"} << QStringList{"16:2:changed:u:10.0.0.1", "16:2:changed:U:10.0.0.1"};
}

void tst_DiscoverSearch::merge()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, expected);
    auto search = makeSearch();
    QSignalSpy spy(search.get(), &DiscoverSearch::discoverService);
    for (const QString &step : steps) {
        quint64 bit = 0;
        const FindDiscoverServiceInfo report = reportFrom(step, &bit);
        search->onDiscoverService(bit, report);
    }
    QStringList seen;
    for (const QList<QVariant> &emission : spy) {
        seen.append(describe(emission));
        // reportFrom() sets no search id, so the 7 shows that the search puts its own on what it
        // passes on.
        QCOMPARE(emission.at(1).value<FindDiscoverServiceInfo>().searchId, quint64(7));
    }
    QCOMPARE(seen, expected);
}

void tst_DiscoverSearch::dataItemsAreDeciphered()
{
    auto search = makeSearch();
    QSignalSpy spy(search.get(), &DiscoverSearch::discoverService);
    quint64 bit = 0;
    FindDiscoverServiceInfo online = reportFrom(QStringLiteral("16:2:u"), &bit);
    online.datas.insert(0, Nearfield::encryptWithBuiltinKey("hello"));
    online.datas.insert(5, QByteArrayLiteral("not handed on"));
    search->onDiscoverService(16, online);
    FindDiscoverServiceInfo bye = online;
    bye.state = 0;
    // The goodbye carries item 1 alone, but the report that goes out has items 0 and 1: new items
    // are added to those held from the online report and do not replace them.
    bye.datas = {{1, Nearfield::encryptWithBuiltinKey("bye")}};
    search->onDiscoverService(16, bye);

    QCOMPARE(spy.size(), 2);
    const auto first = spy.at(0).at(1).value<FindDiscoverServiceInfo>();
    QCOMPARE(first.datas, (QMap<qint32, QByteArray>{{0, "hello"}}));
    const auto last = spy.at(1).at(1).value<FindDiscoverServiceInfo>();
    QCOMPARE(last.datas, (QMap<qint32, QByteArray>{{0, "hello"}, {1, "bye"}}));
}

void tst_DiscoverSearch::keepAliveFromMovedServiceReportsTheMoveFirst()
{
    auto search = makeSearch();
    FakeSearchStrategy *strategy = strategyOf(*search, 16);
    QSignalSpy spy(search.get(), &DiscoverSearch::discoverService);
    quint64 bit = 0;
    strategy->updateServiceKeepAlive(false, reportFrom(QStringLiteral("16:2:u"), &bit));
    FindDiscoverServiceInfo alive = search->findService(QStringLiteral("u"));
    alive.state = 3;
    alive.ip = QStringLiteral("10.0.0.8");
    strategy->updateServiceKeepAlive(true, alive);
    QStringList seen;
    for (const auto &emission : spy)
        seen.append(describe(emission));
    // One keep-alive yields two reports, the move as state 4 and then the keep-alive as state 3,
    // both with the new address. A host that follows them in order has the address before the sign
    // of life.
    QCOMPARE(seen, (QStringList{"16:2:changed:u:10.0.0.1", "16:4:same:u:10.0.0.8", "16:3:same:u:10.0.0.8"}));
    QCOMPARE(search->findService(QStringLiteral("u")).ip, QStringLiteral("10.0.0.8"));
}

// On fake time: found at 0 with a time-out of 5000, 5000 silent and so not yet over it, heard
// again at 5000, 4000 silent at 9000, and 5001 silent at 10001, which is over the limit.
void tst_DiscoverSearch::silenceIsReportedAfterTheTimeout()
{
    WatchedService watched(5000);
    QVERIFY(watched.strategy->isAliveCheckRunning());

    FakeDiscoverClock::nowMs = 5000; // not more than the time-out yet
    QTest::qWait(60);
    QCOMPARE(watched.spy.size(), 1);
    FindDiscoverServiceInfo alive = watched.search->findService(QStringLiteral("u"));
    alive.state = 3;
    watched.strategy->updateServiceKeepAlive(true, alive); // restarts the watch at 5000
    FakeDiscoverClock::nowMs = 9000;
    QTest::qWait(60);
    QCOMPARE(watched.spy.size(), 2);
    FakeDiscoverClock::nowMs = 10001;
    QTRY_COMPARE_WITH_TIMEOUT(watched.spy.size(), 3, 2000);
    QCOMPARE(describe(watched.spy.at(2)), QStringLiteral("16:1:changed:u:10.0.0.1"));
    // With the last service gone there is nothing to watch, so the timer stops too.
    QVERIFY(!watched.strategy->isAliveCheckRunning());
    QCOMPARE(watched.search->foundCount(), 0);
}

// The online report at 900 is passed on as the second entry but leaves the watch where it began.
// If it restarted the watch, the service would last until 1900 and the time-out, the third entry,
// would not come at 1001.
void tst_DiscoverSearch::onlineReportDoesNotRestartLiveness()
{
    WatchedService watched(1000);
    FakeDiscoverClock::nowMs = 900;
    watched.report(QStringLiteral("16:2:u"));
    FakeDiscoverClock::nowMs = 1001;
    QTRY_COMPARE_WITH_TIMEOUT(watched.spy.size(), 3, 2000);
    QCOMPARE(watched.spy.at(2).at(1).value<FindDiscoverServiceInfo>().state, 1);
}

// Found and gone at 0, back at 900: the new watch lasts until 1900, so 1500 must bring nothing. A
// watch left over from the first report would run out after 1000 and declare the returned service
// gone.
void tst_DiscoverSearch::goodbyeEndsTheWatchSoAReturnIsNotDeclaredGone()
{
    WatchedService watched(1000);
    FindDiscoverServiceInfo bye = watched.search->findService(QStringLiteral("u"));
    bye.state = 0;
    watched.strategy->updateServiceKeepAlive(false, bye);
    QCOMPARE(watched.strategy->trackedServiceCount(), 0);
    FakeDiscoverClock::nowMs = 900;
    watched.report(QStringLiteral("16:2:u"));
    FakeDiscoverClock::nowMs = 1500; // past the first report's time-out, not the return's
    QTest::qWait(60);
    QCOMPARE(watched.spy.size(), 3);
    QCOMPARE(watched.search->foundCount(), 1);
}

void tst_DiscoverSearch::noLivenessCheckWithoutTimeout()
{
    auto search = makeSearch(0);
    FakeSearchStrategy *strategy = strategyOf(*search, 16);
    quint64 bit = 0;
    strategy->updateServiceKeepAlive(false, reportFrom(QStringLiteral("16:2:u"), &bit));
    QVERIFY(!strategy->isAliveCheckRunning());
}

void tst_DiscoverSearch::foundServicesAreBounded()
{
    LogCapture log;
    auto search = makeSearch();
    QSignalSpy spy(search.get(), &DiscoverSearch::discoverService);
    quint64 bit = 0;
    // These reports name no ReportOrigin, and neither the bound per source nor eviction shows: the
    // first kMaxServicesPerSearch stay and the 50 after them are dropped, with one warning for
    // them all.
    for (int i = 0; i < kMaxServicesPerSearch + 50; ++i)
        search->onDiscoverService(16, reportFrom(QStringLiteral("16:2:forged-%1").arg(i), &bit));
    QCOMPARE(search->foundCount(), kMaxServicesPerSearch);
    QCOMPARE(spy.size(), kMaxServicesPerSearch);
    QCOMPARE(log.count(QStringLiteral("new ones are dropped")), 1);
    // A goodbye makes room again.
    search->onDiscoverService(16, reportFrom(QStringLiteral("16:0:forged-0"), &bit));
    search->onDiscoverService(16, reportFrom(QStringLiteral("16:2:late"), &bit));
    QVERIFY(search->hasService(QStringLiteral("late"), 16));
}

void tst_DiscoverSearch::foundServicesAreBoundedPerSourceAndUnconfirmedGoFirst_data()
{
    QTest::addColumn<int>("sources");
    QTest::addColumn<int>("perSource");
    QTest::addColumn<bool>("fillConfirmed");
    QTest::addColumn<QString>("newcomerSource");
    QTest::addColumn<bool>("newcomerConfirmed");
    QTest::addColumn<bool>("newcomerFound");
    QTest::addColumn<int>("held");
    QTest::addColumn<QString>("evicted"); // reported gone to make room; empty: none
    // 1100 services from spoofed sources, as many as the places and more: the fill itself
    // churns, so the oldest left is that of source 10.
    const int full = 1100 / kMaxServicesPerSource;
    // Evictions go by age, so the sources from 0 up are gone. Of the full ones sent,
    // kMaxServicesPerSearch / kMaxServicesPerSource fit; the difference is the first source still
    // held, and its service 0 is the oldest.
    const QString oldestLeft = QStringLiteral("spoof-%1-0").arg(full - kMaxServicesPerSearch / kMaxServicesPerSource);
    QTest::newRow("one source floods") << 1 << 500 << false << "10.1.0.9" << false << true << kMaxServicesPerSource + 1 << "";
    QTest::newRow("its own newcomer is dropped")
        << 1 << 500 << false << "10.2.0.0" << false << false << kMaxServicesPerSource << "";
    // At that bound a confirmed newcomer takes the place of the source's oldest unconfirmed entry,
    // so the number held stays the same.
    QTest::newRow("a confirmed one of its own evicts")
        << 1 << 500 << false << "10.2.0.0" << true << true << kMaxServicesPerSource << "spoof-0-0";
    QTest::newRow("spoofed sources, confirmed newcomer")
        << full << kMaxServicesPerSource << false << "10.1.0.9" << true << true << kMaxServicesPerSearch << oldestLeft;
    QTest::newRow("spoofed sources, unconfirmed newcomer")
        << full << kMaxServicesPerSource << false << "10.1.0.9" << false << true << kMaxServicesPerSearch << oldestLeft;
    QTest::newRow("confirmed ones stay") << full << kMaxServicesPerSource << true << "10.1.0.9" << false << false
                                         << kMaxServicesPerSearch << "";
}

void tst_DiscoverSearch::foundServicesAreBoundedPerSourceAndUnconfirmedGoFirst()
{
    // 1100 spoofed services used to fill a search's places, and a real one was not reported
    // while they were kept alive.
    QFETCH(int, sources);
    QFETCH(int, perSource);
    QFETCH(bool, fillConfirmed);
    QFETCH(QString, newcomerSource);
    QFETCH(bool, newcomerConfirmed);
    QFETCH(bool, newcomerFound);
    QFETCH(int, held);
    QFETCH(QString, evicted);
    auto search = makeSearch();
    quint64 bit = 0;
    for (int source = 0; source < sources; ++source) {
        const QString address = QStringLiteral("10.2.%1.%2").arg(source / 250).arg(source % 250);
        for (int i = 0; i < perSource; ++i)
            search->onDiscoverService(16, reportFrom(QStringLiteral("16:2:spoof-%1-%2").arg(source).arg(i), &bit),
                                      ReportOrigin{address, fillConfirmed});
    }
    // Made after the fill, so the spy holds what the newcomer caused and nothing of the fill's own
    // evictions.
    QSignalSpy spy(search.get(), &DiscoverSearch::discoverService);
    search->onDiscoverService(16, reportFrom(QStringLiteral("16:2:real"), &bit), ReportOrigin{newcomerSource, newcomerConfirmed});
    QCOMPARE(search->hasService(QStringLiteral("real"), 16), newcomerFound);
    QCOMPARE(search->foundCount(), held);
    // The host hears of the one evicted, as gone, before the newcomer.
    QStringList seen;
    for (const auto &emission : spy)
        seen.append(describe(emission).section(QLatin1Char(':'), 0, 3));
    QStringList expected;
    if (!evicted.isEmpty())
        expected.append(QStringLiteral("16:1:changed:") + evicted);
    if (newcomerFound)
        expected.append(QStringLiteral("16:2:changed:real"));
    QCOMPARE(seen, expected);
}

void tst_DiscoverSearch::stopEndsStrategiesAndTicks()
{
    // Lowered before the search is set up, so that its interval of 10 ms is not held to the longer
    // minimum. The value is shared by the process, hence the last line that sets it to 1000.
    DiscoverTimings::minRepeatIntervalMs = 10;
    auto search = std::make_unique<DiscoverSearch>();
    DiscoverSearchInfo info;
    info.type = 16;
    info.serviceName = QStringLiteral("svc");
    info.searchInterval = 10;
    search->init(1, info);
    search->start();
    FakeSearchStrategy *strategy = strategyOf(*search, 16);
    QTRY_VERIFY_WITH_TIMEOUT(strategy->searches >= 3, 2000);
    search->stop();
    const int searches = strategy->searches;
    // 50 ms is five intervals, so a repeat timer that survived stop() would show in the count.
    QTest::qWait(50);
    QCOMPARE(strategy->searches, searches);
    QCOMPARE(strategy->stops, 1);
    QVERIFY(!search->isStarted());
    DiscoverTimings::minRepeatIntervalMs = 1000;
}

QTEST_GUILESS_MAIN(tst_DiscoverSearch)
#include "tst_discoversearch.moc"
