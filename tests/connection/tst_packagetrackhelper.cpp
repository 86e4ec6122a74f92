#include "nearfield/connection/AdaptDataPackage.h"
#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/core/DeleteLater_p.h"
#include "nearfield/core/IAuthHandlerDelegate.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldHandlerManager.h"
#include "nearfield/core/NearfieldObserverCenter_p.h"
#include "nearfield/core/SeedCreator_p.h"
#include "nearfield/core/SocketReply.h"
#include "nearfield/core/ThreadPoolManager_p.h"

#include "RecordingTask.h"
#include "StandingChannel.h"

#include <QtTest>

using namespace Nearfield;

namespace {

QStringList s_log;

void captureLog(QtMsgType, const QMessageLogContext &, const QString &message)
{
    s_log.append(message);
}

} // namespace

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
};

void tst_PackageTrackHelper::initTestCase()
{
    NearObjectManager::instance();
    qRegisterMetaType<SocketReply>("SocketReply");
}

void tst_PackageTrackHelper::init()
{
    s_log.clear();
    qInstallMessageHandler(captureLog);
}

void tst_PackageTrackHelper::cleanup()
{
    qInstallMessageHandler(nullptr);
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
    QVERIFY(s_log.join('\n').contains(QStringLiteral("package time out, taskid = 601")));
    QTest::qWait(80);
    QCOMPARE(tracked.failures, 1);
}

void tst_PackageTrackHelper::finishedWriteNeverTimesOut()
{
    StandingChannel tracked;
    tracked.send(ProtocolType::Ping, 602, 300);
    QTRY_VERIFY(!tracked.socket->written.isEmpty());
    Q_EMIT tracked.socket->byteWritten(tracked.socket->written.size());
    QTest::qWait(400);
    QCOMPARE(tracked.failures, 0);
    QVERIFY(tracked.channel);
}

void tst_PackageTrackHelper::waitingPackageTimesOut()
{
    // Regression: the clock started only when the write began, so a package stuck in the
    // queue behind a peer that never reads, or waiting for a key, never expired.
    StandingChannel tracked;
    tracked.send(ProtocolType::Ack, 603, 30);
    QTRY_COMPARE(tracked.failures, 1);
    QCOMPARE(tracked.lastError, int(SocketTimeout));
    QVERIFY(tracked.socket->written.isEmpty());
}

void tst_PackageTrackHelper::untrackedWithoutTimeout()
{
    StandingChannel tracked;
    tracked.send(ProtocolType::Ping, 604, 0);
    QTRY_VERIFY(!tracked.socket->written.isEmpty());
    QTest::qWait(80);
    QCOMPARE(tracked.failures, 0);
}

void tst_PackageTrackHelper::repeatedIdKeepsFirstTimer()
{
    StandingChannel tracked;
    tracked.send(ProtocolType::Ping, 605, 30);
    tracked.send(ProtocolType::Ping, 605, 60000);
    QVERIFY(s_log.join('\n').contains(QStringLiteral("pack taskid repeat taskId=605")));
    QTRY_COMPARE(tracked.failures, 1);
    QCOMPARE(tracked.lastError, int(SocketTimeout));
}

QTEST_MAIN(tst_PackageTrackHelper)
#include "tst_packagetrackhelper.moc"
