#include "nearfield/connection/Task.h"

#include "RecordingTask.h"
#include "ReplyTypes.h"
#include "StandingChannel.h"
#include "LogCapture.h"

#include <QtTest>

using namespace Nearfield;

class tst_ChannelTasks : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void taskWithoutIdGetsOneBeforeStart();
    void taskRefusedWithoutRegistryOrConnection();
    void acceptedChannelReadyAndSilent();
    void hostVersion_data();
    void hostVersion();
    void unInitTwice();

private:
    std::unique_ptr<LogCapture> m_log;
};

void tst_ChannelTasks::initTestCase()
{
    NearObjectManager::instance();
    registerReplyTypes();
}

void tst_ChannelTasks::init()
{
    m_log = std::make_unique<LogCapture>();
}

void tst_ChannelTasks::cleanup()
{
    m_log.reset();
}

void tst_ChannelTasks::taskWithoutIdGetsOneBeforeStart()
{
    StandingChannel standing;
    auto task = std::make_shared<RecordingTask>();
    int startsWhenIdChanged = -1;
    qint64 newId = 0;
    QObject::connect(task.get(), &Task::taskIdChange, &standing.context, [&](qlonglong, qlonglong id) {
        startsWhenIdChanged = task->starts;
        newId = id;
    });
    standing.channel->addTask(task);
    QCOMPARE(startsWhenIdChanged, 0);
    QVERIFY(newId != 0);
    QCOMPARE(task->getTaskId(), newId);
    QCOMPARE(task->starts, 1);
    // No token is cached for this channel: its tasks start at server time 0.
    QCOMPARE(task->getStartTime(), qint64(0));
    QVERIFY(m_log->lines().join('\n').contains(QStringLiteral("need create new id by task, tasktname=RecordingTask")));
}

void tst_ChannelTasks::taskRefusedWithoutRegistryOrConnection()
{
    StandingChannel standing;
    standing.channel->addTask(nullptr);
    QVERIFY(m_log->lines().join('\n').contains(QStringLiteral("task or manager is null")));

    // A client channel that has not connected yet has no registry either.
    auto client = makeDeleteLaterShared(new ConnectChannel());
    QVERIFY(client->init(&standing.services, QStringLiteral("127.0.0.1"), 9, 3, 0, QString(), QString(), QString(), {}));
    auto task = std::make_shared<RecordingTask>(5);
    client->addTask(task);
    QCOMPARE(task->starts, 0);
    client->addtoQueue(qint32(ProtocolType::Ping), std::make_shared<AdaptDataPackage>());
    QVERIFY(m_log->lines().join('\n').contains(QStringLiteral("channel not connect")));
    client->unInit();
}

void tst_ChannelTasks::acceptedChannelReadyAndSilent()
{
    StandingChannel standing;
    QVERIFY(standing.channel->isConnected());
    auto task = std::make_shared<RecordingTask>(9);
    standing.channel->addTask(task);
    QCOMPARE(task->starts, 1);
    // The side that accepted never pings first.
    QTest::qWait(50);
    QVERIFY(standing.socket->written.isEmpty());
}

void tst_ChannelTasks::hostVersion_data()
{
    QTest::addColumn<QList<int>>("received");
    QTest::addColumn<int>("stored");
    QTest::newRow("3 is kept as 2") << QList<int>{3} << 2;
    QTest::newRow("first known version stays") << QList<int>{1, 2} << 1;
    QTest::newRow("0 leaves it unknown") << QList<int>{0, 2} << 2;
    QTest::newRow("negative byte leaves it unknown") << QList<int>{-5, 1} << 1;
}

void tst_ChannelTasks::hostVersion()
{
    QFETCH(QList<int>, received);
    QFETCH(int, stored);
    StandingChannel standing;
    QCOMPARE(standing.channel->getHostVersion(), qint8(0));
    for (int version : received)
        standing.channel->onRecieveHostVersion(qint8(version));
    QCOMPARE(int(standing.channel->getHostVersion()), stored);
}

void tst_ChannelTasks::unInitTwice()
{
    StandingChannel standing;
    std::shared_ptr<ConnectChannel> channel = standing.channel;
    channel->unInit();
    m_log->clear();
    channel->unInit();
    QCOMPARE(m_log->lines().size(), 1);
    QVERIFY(m_log->lines().first().endsWith(QStringLiteral("connectChannel uninit end")));
    channel->addtoQueue(qint32(ProtocolType::Ping), std::make_shared<AdaptDataPackage>());
    QVERIFY(m_log->lines().last().endsWith(QStringLiteral("channel not connect")));
}

QTEST_MAIN(tst_ChannelTasks)
#include "tst_channeltasks.moc"
