#include "nearfield/core/SeedCreator_p.h"

#include <QtTest>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

using Nearfield::SeedCreator;

namespace {

constexpr quint64 counterBit = quint64(1) << 30;

quint64 secondsOf(qint64 id) { return quint64(id) & (counterBit - 1); }
quint64 counterOf(qint64 id) { return (quint64(id) >> 30) & 0xFFFF; }
quint64 seedOf(qint64 id) { return (quint64(id) >> 46) & 0xFFFF; }
quint64 topBitsOf(qint64 id) { return quint64(id) >> 62; }

qint64 epochMs()
{
    return QDateTime(QDate(2017, 11, 5), QTime(0, 0), Qt::LocalTime).toMSecsSinceEpoch();
}

QVector<qint64> draw(SeedCreator &creator, int count)
{
    QVector<qint64> ids;
    for (int i = 0; i < count; ++i)
        ids.append(creator.createId());
    return ids;
}

QSet<qint64> distinct(const QVector<qint64> &ids)
{
    return QSet<qint64>(ids.cbegin(), ids.cend());
}

// A clock the test moves by hand.
struct ManualClock
{
    std::shared_ptr<std::atomic<qint64>> now = std::make_shared<std::atomic<qint64>>(epochMs() + 1000);
    SeedCreator::Clock clock() const
    {
        auto shared = now;
        return [shared] { return shared->load(); };
    }
    void set(qint64 ms) { now->store(ms); }
    void advance(qint64 ms) { now->fetch_add(ms); }
};

} // namespace

class tst_SeedCreator : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void secondsField_data();
    void secondsField();
    void seedField_data();
    void seedField();
    void sameSecondDiffersByCounterBit();
    void nextSecondRestartsCounter();
    void counterBeyond256();
    void exhaustedSecondWaitsForNext();
    void concurrentDrawsAreDistinct();
};

void tst_SeedCreator::secondsField_data()
{
    QTest::addColumn<qint64>("offsetMs");
    QTest::addColumn<quint64>("expected");
    QTest::newRow("epoch") << qint64(0) << quint64(0);
    QTest::newRow("5.999 s") << qint64(5999) << quint64(5);
    QTest::newRow("one day") << qint64(86400000) << quint64(86400);
    QTest::newRow("wraps at 2^30 s") << (qint64(1) << 30) * 1000 + 7000 << quint64(7);
}

void tst_SeedCreator::secondsField()
{
    QFETCH(qint64, offsetMs);
    QFETCH(quint64, expected);
    ManualClock clock;
    clock.set(epochMs() + offsetMs);
    SeedCreator creator(clock.clock());
    creator.setSeed(1);
    const qint64 id = creator.createId();
    QCOMPARE(secondsOf(id), expected);
    QCOMPARE(counterOf(id), quint64(0));
}

void tst_SeedCreator::seedField_data()
{
    QTest::addColumn<quint16>("seed");
    QTest::addColumn<qint64>("offsetMs");
    QTest::newRow("0x1234 now") << quint16(0x1234) << qint64(0);
    QTest::newRow("0x1234 later") << quint16(0x1234) << qint64(123456789000);
    QTest::newRow("all ones") << quint16(0xFFFF) << qint64(777000);
    QTest::newRow("zero") << quint16(0) << qint64(3000);
}

void tst_SeedCreator::seedField()
{
    QFETCH(quint16, seed);
    QFETCH(qint64, offsetMs);
    ManualClock clock;
    clock.set(epochMs() + offsetMs);
    SeedCreator creator(clock.clock());
    creator.setSeed(seed);
    for (int i = 0; i < 3; ++i) {
        const qint64 id = creator.createId();
        QCOMPARE(seedOf(id), quint64(seed));
        QCOMPARE(topBitsOf(id), quint64(0));
        QVERIFY(id >= 0);
        if (seed != 0)
            QVERIFY(id != 0);
    }
}

void tst_SeedCreator::sameSecondDiffersByCounterBit()
{
    ManualClock clock;
    SeedCreator creator(clock.clock());
    creator.setSeed(0x1234);
    const qint64 first = creator.createId();
    clock.advance(999); // still the same second
    const qint64 second = creator.createId();
    QCOMPARE(quint64(second - first), counterBit);
    QCOMPARE(secondsOf(second), secondsOf(first));
    QCOMPARE(seedOf(second), seedOf(first));
}

void tst_SeedCreator::nextSecondRestartsCounter()
{
    ManualClock clock;
    SeedCreator creator(clock.clock());
    creator.setSeed(7);
    qint64 last = 0;
    for (int i = 0; i < 3; ++i)
        last = creator.createId();
    QCOMPARE(counterOf(last), quint64(2));
    clock.advance(1000);
    const qint64 next = creator.createId();
    QCOMPARE(counterOf(next), quint64(0));
    QCOMPARE(secondsOf(next), secondsOf(last) + 1);
}

void tst_SeedCreator::counterBeyond256()
{
    // Regression: the counter kept 8 bits, so the 257th id of a second repeated the first.
    ManualClock clock;
    SeedCreator creator(clock.clock());
    creator.setSeed(0x1234);
    const QVector<qint64> drawn = draw(creator, 1000);
    QCOMPARE(distinct(drawn).size(), 1000);
    QCOMPARE(counterOf(drawn[256]), quint64(256));
    QCOMPARE(seedOf(drawn[256]), quint64(0x1234));
    QCOMPARE(secondsOf(drawn[256]), secondsOf(drawn[0]));
    QCOMPARE(counterOf(drawn.last()), quint64(999));
}

void tst_SeedCreator::exhaustedSecondWaitsForNext()
{
    ManualClock clock;
    SeedCreator creator(clock.clock());
    creator.setSeed(0x1234);
    const QSet<qint64> ids = distinct(draw(creator, 65536));
    QCOMPARE(ids.size(), 65536);
    const qint64 lastOfSecond = *std::max_element(ids.cbegin(), ids.cend());
    QCOMPARE(counterOf(lastOfSecond), quint64(0xFFFF));
    const quint64 exhaustedSecond = secondsOf(lastOfSecond);

    std::atomic<qint64> waited{0};
    std::atomic_bool returned{false};
    std::thread drawer([&] {
        waited = creator.createId();
        returned = true;
    });
    QTest::qWait(50);
    const bool returnedEarly = returned.load();
    clock.advance(1000);
    drawer.join();
    QVERIFY2(!returnedEarly, "the 65537th id of a second did not wait");
    QCOMPARE(secondsOf(waited), exhaustedSecond + 1);
    QCOMPARE(counterOf(waited), quint64(0));
    QVERIFY(!ids.contains(waited));
}

void tst_SeedCreator::concurrentDrawsAreDistinct()
{
    constexpr int threads = 4;
    constexpr int perThread = 5000;
    SeedCreator creator; // the system clock
    creator.setSeed(0x00FF);
    std::vector<std::vector<qint64>> drawn(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&creator, &drawn, t] {
            for (int i = 0; i < perThread; ++i)
                drawn[t].push_back(creator.createId());
        });
    }
    for (auto &worker : workers)
        worker.join();
    QSet<qint64> ids;
    for (const auto &list : drawn)
        for (qint64 id : list)
            ids.insert(id);
    QCOMPARE(ids.size(), threads * perThread);
}

QTEST_GUILESS_MAIN(tst_SeedCreator)
#include "tst_seedcreator.moc"
