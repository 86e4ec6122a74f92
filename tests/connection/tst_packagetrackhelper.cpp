#include "nearfield/connection/AdaptDataPackage.h"
#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/connection/PackageTrackHelper.h"
#include "nearfield/core/DeleteLater_p.h"
#include "nearfield/core/IAuthHandlerDelegate.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldHandlerManager.h"
#include "nearfield/core/NearfieldObserverCenter_p.h"
#include "nearfield/core/SeedCreator_p.h"
#include "nearfield/core/SocketReply.h"
#include "nearfield/core/ThreadPoolManager_p.h"

#include "RecordingTask.h"
#include "ReplyTypes.h"
#include "StandingChannel.h"
#include "LogCapture.h"

#include <QtTest>

using namespace Nearfield;

class tst_PackageTrackHelper : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void startedWriteTimesOut();
    void finishedWriteNeverTimesOut();
    void waitingPackageTimesOut();
    void untrackedWithoutTimeout();
    void repeatedIdKeepsFirstTimer();
    void nearerDeadlineIsNotHeldUpByALaterOne();

private:
    std::unique_ptr<LogCapture> m_log;
};

void tst_PackageTrackHelper::initTestCase()
{
    NearObjectManager::instance();
    registerReplyTypes();
}

void tst_PackageTrackHelper::init()
{
    m_log = std::make_unique<LogCapture>();
}

void tst_PackageTrackHelper::cleanup()
{
    m_log.reset();
}

void tst_PackageTrackHelper::startedWriteTimesOut()
{
    // The expiry reports, the report drops the channel, and the dropped channel's own timer
    // is still running its callback: nothing may be freed under it.
    StandingChannel tracked;
    auto task = std::make_shared<RecordingTask>(601);
    tracked.channel->addTask(task);
    QCOMPARE(task->starts, 1);
    tracked.send(ProtocolType::Ping, 601, 30);
    QTRY_VERIFY(!tracked.socket->written.isEmpty());
    QTRY_COMPARE(tracked.failures, 1);
    QCOMPARE(tracked.lastError, int(SocketTimeout));
    QVERIFY(!tracked.channel);
    // The task learnt that its package did not go out before the channel ended.
    QCOMPARE(task->sendResults, QList<bool>{false});
    QCOMPARE(task->quits, 1);
    QVERIFY(m_log->contains(QStringLiteral("package time out, taskid = 601")));
    // The tracker went with the channel: nothing is left to report a second time.
    QCoreApplication::sendPostedEvents();
    QCOMPARE(tracked.failures, 1);
}

void tst_PackageTrackHelper::finishedWriteNeverTimesOut()
{
    // The clocks are looked at rather than waited out, so a slow machine cannot pass or fail it.
    StandingChannel tracked;
    tracked.send(ProtocolType::Ping, 602, 300);
    QTRY_VERIFY(!tracked.socket->written.isEmpty());
    const PackageTrackHelper *tracker = tracked.channel->getPackageTracker();
    QVERIFY(tracker->isRunning(602));
    Q_EMIT tracked.socket->byteWritten(tracked.socket->written.size());
    QVERIFY(!tracker->isTracked(602));
    QCOMPARE(tracked.failures, 0);
    QVERIFY(tracked.channel);
}

void tst_PackageTrackHelper::waitingPackageTimesOut()
{
    // Regression: the clock started only when the write began, so a package stuck in the
    // queue behind a peer that never reads, or waiting for a key, never expired.
    StandingChannel tracked;
    tracked.send(ProtocolType::Ack, 603, 30);
    QCoreApplication::sendPostedEvents();
    const PackageTrackHelper *tracker = tracked.channel->getPackageTracker();
    QVERIFY(tracker->isRunning(603));
    QTRY_COMPARE(tracked.failures, 1);
    QCOMPARE(tracked.lastError, int(SocketTimeout));
    QVERIFY(tracked.socket->written.isEmpty());
}

void tst_PackageTrackHelper::untrackedWithoutTimeout()
{
    StandingChannel tracked;
    tracked.send(ProtocolType::Ping, 604, 0);
    QTRY_VERIFY(!tracked.socket->written.isEmpty());
    QVERIFY(!tracked.channel->getPackageTracker()->isTracked(604));
    QCOMPARE(tracked.failures, 0);
}

void tst_PackageTrackHelper::repeatedIdKeepsFirstTimer()
{
    StandingChannel tracked;
    tracked.send(ProtocolType::Ping, 605, 30);
    tracked.send(ProtocolType::Ping, 605, 60000);
    QVERIFY(m_log->contains(QStringLiteral("pack taskid repeat taskId=605")));
    QTRY_COMPARE(tracked.failures, 1);
    QCOMPARE(tracked.lastError, int(SocketTimeout));
}

void tst_PackageTrackHelper::nearerDeadlineIsNotHeldUpByALaterOne()
{
    // One timer watches every package of the channel: a package started after one with a
    // far deadline still expires on its own. Immediate packages leave without waiting for the
    // one in flight, so both clocks run at once.
    StandingChannel tracked;
    tracked.send(ProtocolType::Ping, 606, 60000, SendPriority::Immediate);
    QTRY_VERIFY(!tracked.socket->written.isEmpty());
    tracked.send(ProtocolType::Ping, 607, 30, SendPriority::Immediate);
    QTRY_COMPARE(tracked.failures, 1);
    QCOMPARE(tracked.lastError, int(SocketTimeout));
    QVERIFY(m_log->contains(QStringLiteral("package time out, taskid = 607")));
    QVERIFY(!m_log->contains(QStringLiteral("package time out, taskid = 606")));
}

QTEST_MAIN(tst_PackageTrackHelper)
#include "tst_packagetrackhelper.moc"
