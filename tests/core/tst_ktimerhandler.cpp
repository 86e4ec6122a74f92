#include "nearfield/core/KTimerHandler_p.h"

#include <QtTest>

#include <memory>

using Nearfield::KTimerHandler;

namespace {

// Records which callback ran, in order: "T" for onTimeout, "F" for onFinished.
struct Recorder
{
    QString calls;
    QObject *lastOwner = nullptr;
    KTimerHandler *lastTimer = nullptr;

    KTimerHandler::Callback mark(QChar letter)
    {
        return [this, letter](QObject *owner, KTimerHandler *timer) {
            calls += letter;
            lastOwner = owner;
            lastTimer = timer;
        };
    }
};

// One tick as the running timer would deliver it; a stopped timer delivers none.
void tick(KTimerHandler &timer)
{
    if (timer.isActive())
        QMetaObject::invokeMethod(&timer, "onTimeUp", Qt::DirectConnection);
}

// A long interval, so that only the ticks the test delivers by hand arrive.
constexpr int handDrivenIntervalMs = 600000;

} // namespace

class tst_KTimerHandler : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void tickTable_data();
    void tickTable();
    void callbacksGetOwnerAndTimer();
    void setupKeepsPassedCount();
    void realTimerFinishesOnce();
    void startIfIdle();
    void phaseOnRunningTimer_data();
    void phaseOnRunningTimer();
    void callbackStopsItsTimer();
    void callbackDestroysItsTimer_data();
    void callbackDestroysItsTimer();
};

void tst_KTimerHandler::tickTable_data()
{
    QTest::addColumn<int>("maxCount");
    QTest::addColumn<bool>("withTimeout");
    QTest::addColumn<bool>("withFinished");
    QTest::addColumn<int>("ticks");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("activeAfter");
    QTest::newRow("limit 2, both callbacks") << 2 << true << true << 5 << QStringLiteral("TTF") << false;
    QTest::newRow("limit 0, no onFinished: one-shot") << 0 << true << false << 5 << QStringLiteral("T") << false;
    QTest::newRow("limit 0, both callbacks") << 0 << true << true << 5 << QStringLiteral("F") << false;
    QTest::newRow("limit 1, no onFinished") << 1 << true << false << 5 << QStringLiteral("TT") << false;
    QTest::newRow("limit 2, only onFinished") << 2 << false << true << 5 << QStringLiteral("F") << false;
    QTest::newRow("no limit") << -1 << true << true << 5 << QStringLiteral("TTTTT") << true;
    QTest::newRow("no callbacks") << 1 << false << false << 5 << QString() << false;
}

void tst_KTimerHandler::tickTable()
{
    QFETCH(int, maxCount);
    QFETCH(bool, withTimeout);
    QFETCH(bool, withFinished);
    QFETCH(int, ticks);
    QFETCH(QString, expected);
    QFETCH(bool, activeAfter);

    Recorder recorder;
    KTimerHandler timer;
    timer.setup(nullptr, withTimeout ? recorder.mark(QLatin1Char('T')) : KTimerHandler::Callback(),
                withFinished ? recorder.mark(QLatin1Char('F')) : KTimerHandler::Callback(),
                handDrivenIntervalMs, maxCount);
    QVERIFY(!timer.isActive());
    timer.restart();
    QVERIFY(timer.isActive());
    for (int i = 0; i < ticks; ++i)
        tick(timer);
    QCOMPARE(recorder.calls, expected);
    QCOMPARE(timer.isActive(), activeAfter);
}

void tst_KTimerHandler::callbacksGetOwnerAndTimer()
{
    Recorder recorder;
    auto owner = std::make_unique<QObject>();
    KTimerHandler timer;
    timer.setup(owner.get(), recorder.mark(QLatin1Char('T')), {}, handDrivenIntervalMs, -1);
    timer.restart();
    tick(timer);
    QCOMPARE(recorder.lastOwner, owner.get());
    QCOMPARE(recorder.lastTimer, &timer);

    // An owner that is gone reaches the callback as null, never dangling.
    owner.reset();
    tick(timer);
    QCOMPARE(recorder.calls, QStringLiteral("TT"));
    QCOMPARE(recorder.lastOwner, nullptr);
}

void tst_KTimerHandler::setupKeepsPassedCount()
{
    Recorder recorder;
    KTimerHandler timer;
    timer.setup(nullptr, recorder.mark(QLatin1Char('T')), recorder.mark(QLatin1Char('F')), handDrivenIntervalMs, 1);
    timer.restart();
    tick(timer);
    tick(timer);
    QCOMPARE(recorder.calls, QStringLiteral("TF"));

    timer.setup(nullptr, recorder.mark(QLatin1Char('T')), recorder.mark(QLatin1Char('F')), handDrivenIntervalMs, 1);
    QVERIFY(!timer.isActive());
    timer.start(handDrivenIntervalMs);
    tick(timer);
    QCOMPARE(recorder.calls, QStringLiteral("TFF"));
    QVERIFY(!timer.isActive());
}

void tst_KTimerHandler::realTimerFinishesOnce()
{
    Recorder recorder;
    KTimerHandler timer;
    timer.setup(nullptr, recorder.mark(QLatin1Char('T')), recorder.mark(QLatin1Char('F')), 5, 2);
    timer.restart();
    QTRY_COMPARE(recorder.calls, QStringLiteral("TTF"));
    QVERIFY(!timer.isActive());
    QTest::qWait(40);
    QCOMPARE(recorder.calls, QStringLiteral("TTF"));
}

void tst_KTimerHandler::startIfIdle()
{
    Recorder recorder;
    KTimerHandler timer;
    timer.setup(nullptr, recorder.mark(QLatin1Char('T')), {}, 5, -1);
    QVERIFY(timer.startIfIdle());
    QVERIFY(timer.isActive());
    QVERIFY(!timer.startIfIdle());
    QTRY_VERIFY(recorder.calls.size() >= 2); // runs with the interval of the set-up
    timer.stop();
    QVERIFY(!timer.isActive());
    QVERIFY(timer.startIfIdle());
    timer.stop();
}

void tst_KTimerHandler::phaseOnRunningTimer_data()
{
    QTest::addColumn<bool>("restartsPhase");
    QTest::newRow("startIfIdle keeps the phase") << false;
    QTest::newRow("start restarts the interval") << true;
}

void tst_KTimerHandler::phaseOnRunningTimer()
{
    QFETCH(bool, restartsPhase);
    constexpr int intervalMs = 300;
    // Qt may fire a coarse timer up to 5 % of its interval early.
    constexpr int slackMs = intervalMs / 20;
    QElapsedTimer clock;
    qint64 firedAt = -1;
    KTimerHandler timer;
    timer.setup(nullptr, [&](QObject *, KTimerHandler *) {
        if (firedAt < 0)
            firedAt = clock.elapsed();
    }, {}, intervalMs, -1);
    clock.start();
    timer.restart();
    QTest::qWait(intervalMs / 2);
    if (firedAt >= 0)
        QSKIP("the machine stalled past the interval before the call");
    const qint64 actedAt = clock.elapsed();
    if (restartsPhase)
        timer.start(intervalMs);
    else
        QVERIFY(!timer.startIfIdle());
    QTRY_VERIFY_WITH_TIMEOUT(firedAt >= 0, 5000);
    timer.stop();
    if (restartsPhase)
        QVERIFY2(firedAt >= actedAt + intervalMs - slackMs, qPrintable(QString::number(firedAt)));
    else
        QVERIFY2(firedAt < actedAt + intervalMs - slackMs, qPrintable(QString::number(firedAt)));
}

void tst_KTimerHandler::callbackStopsItsTimer()
{
    int calls = 0;
    KTimerHandler timer;
    timer.setup(nullptr, [&calls](QObject *, KTimerHandler *self) {
        ++calls;
        self->stop();
    }, {}, 5, -1);
    timer.restart();
    QTRY_COMPARE(calls, 1);
    QVERIFY(!timer.isActive());
    QTest::qWait(40);
    QCOMPARE(calls, 1);
}

void tst_KTimerHandler::callbackDestroysItsTimer_data()
{
    QTest::addColumn<int>("maxCount");
    QTest::addColumn<bool>("inFinished");
    QTest::newRow("onTimeout, no limit") << -1 << false;
    QTest::newRow("onTimeout of a one-shot") << 0 << false;
    QTest::newRow("onFinished") << 0 << true;
}

void tst_KTimerHandler::callbackDestroysItsTimer()
{
    // Regression: a channel dropping its time-out handler from the handler's own callback
    // ran on freed callable state (the sanitizer build reports it).
    QFETCH(int, maxCount);
    QFETCH(bool, inFinished);
    auto holder = std::make_shared<std::unique_ptr<KTimerHandler>>(std::make_unique<KTimerHandler>());
    auto calls = std::make_shared<int>(0);
    const QString label = QStringLiteral("state held by the callable, past the handler's end");
    QString seenAfter;
    KTimerHandler::Callback destroyer = [holder, calls, label, &seenAfter](QObject *, KTimerHandler *self) {
        QCOMPARE(holder->get(), self);
        holder->reset();
        ++*calls;
        seenAfter = label;
    };
    (*holder)->setup(nullptr, inFinished ? KTimerHandler::Callback() : destroyer,
                     inFinished ? destroyer : KTimerHandler::Callback(), 5, maxCount);
    destroyer = nullptr;
    (*holder)->restart();
    QTRY_COMPARE(*calls, 1);
    QVERIFY(!*holder);
    QCOMPARE(seenAfter, label);
    QTest::qWait(20);
    QCOMPARE(*calls, 1);
}

QTEST_GUILESS_MAIN(tst_KTimerHandler)
#include "tst_ktimerhandler.moc"
