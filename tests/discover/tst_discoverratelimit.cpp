// The answer rate of discovery: per source, first answers to new sources and further answers in
// all, counted per window on a clock the test holds.
#include "DiscoverFakes.h"

#include "discover/DiscoverRateLimit_p.h"

#include <QtTest>

using namespace Discover;

class tst_DiscoverRateLimit : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init() { DiscoverTimings::answerWindowMs = 1000; }
    void floods_data();
    void floods();
    void windowEndsTheRefusal();
    void fullTableRefusesNewSources();
};

void tst_DiscoverRateLimit::floods_data()
{
    QTest::addColumn<int>("sources");
    QTest::addColumn<int>("perSourceSends");
    QTest::addColumn<int>("allowed");
    const DiscoverRateLimit::Limits limits;
    QTest::newRow("one source") << 1 << 10000 << limits.perSource;
    QTest::newRow("few sources repeating") << 50 << 200 << 50 + limits.global;
    QTest::newRow("many sources once") << 900 << 1 << limits.firstContacts;
    QTest::newRow("many sources repeating") << 900 << 20 << limits.firstContacts + limits.global;
}

void tst_DiscoverRateLimit::floods()
{
    QFETCH(int, sources);
    QFETCH(int, perSourceSends);
    QFETCH(int, allowed);
    FakeDiscoverClock clock;
    FakeDiscoverClock::nowMs = 5000;
    DiscoverRateLimit limit;
    int answers = 0;
    for (int round = 0; round < perSourceSends; ++round) {
        for (int source = 0; source < sources; ++source)
            answers += limit.allow(QStringLiteral("10.1.%1.%2").arg(source / 250).arg(source % 250), FakeDiscoverClock::nowMs);
    }
    QCOMPARE(answers, allowed);
}

void tst_DiscoverRateLimit::windowEndsTheRefusal()
{
    // A flood of repeats from a few sources spends the global budget, not the one for new
    // sources: a host that asks once is still answered, and everyone again in the next window.
    DiscoverTimings::answerWindowMs = 50;
    DiscoverRateLimit limit;
    for (int i = 0; i < 5000; ++i)
        limit.allow(QStringLiteral("10.0.0.%1").arg(i % 20), 100);
    QVERIFY(!limit.allow(QStringLiteral("10.0.0.1"), 120));
    QVERIFY(limit.allow(QStringLiteral("10.0.9.9"), 120));
    QVERIFY(limit.allow(QStringLiteral("10.0.0.1"), 150));
}

void tst_DiscoverRateLimit::fullTableRefusesNewSources()
{
    DiscoverRateLimit limit({1, 1, DiscoverRateLimit::kMaxSources + 10});
    for (int i = 0; i < DiscoverRateLimit::kMaxSources; ++i)
        QVERIFY(limit.allow(QStringLiteral("10.2.%1.%2").arg(i / 250).arg(i % 250), 0));
    QVERIFY(!limit.allow(QStringLiteral("10.3.0.1"), 500));
    // Stale windows make room.
    QVERIFY(limit.allow(QStringLiteral("10.3.0.1"), 1000));
}

QTEST_GUILESS_MAIN(tst_DiscoverRateLimit)
#include "tst_discoverratelimit.moc"
