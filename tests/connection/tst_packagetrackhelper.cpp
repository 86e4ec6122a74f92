#include "nearfield/connection/AdaptDataPackage.h"
#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/connection/DeleteLater.h"
#include "nearfield/core/IAuthHandlerDelegate.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldHandlerManager.h"
#include "nearfield/core/NearfieldObserverCenter_p.h"
#include "nearfield/core/SeedCreator_p.h"
#include "nearfield/core/SocketReply.h"
#include "nearfield/core/ThreadPoolManager_p.h"

#include "LinkedChannels.h"

#include <QtTest>

using namespace Nearfield;

namespace {

QStringList s_log;

void captureLog(QtMsgType, const QMessageLogContext &, const QString &message)
{
    s_log.append(message);
}

// Never answers, so a package that needs a key waits in the queue.
class SilentAuthHandler : public IAuthHandlerDelegate
{
public:
    void requestToken(const Callback &) override {}
    void requestSecret(const QString &, const Callback &) override {}
    bool canUseTokenCache() override { return false; }
};

// An accepted channel on a socket that takes every write and never reports one done, with
// the manager's rule: a report with an error drops the channel from inside the report.
struct TrackedChannel
{
    TrackedChannel()
    {
        services.seedCreator = std::make_shared<SeedCreator>();
        services.seedCreator->setSeed(7);
        services.observerCenter = std::make_shared<NearfieldObserverCenter>();
        services.handlerManager = std::make_shared<NearfieldHandlerManager>();
        services.handlerManager->addHandler(std::make_shared<SilentAuthHandler>());
        services.threadPoolManager = std::make_shared<ThreadPoolManager>();
        services.threadPoolManager->init(true, 0);
        socket = new StandingSocket();
        channel = makeDeleteLaterShared(new ConnectChannel(makeDeleteLaterShared<ClientSocket>(socket)));
        QObject::connect(services.observerCenter.get(), &NearfieldObserverCenter::socketConnectStateChange, &context,
                         [this](SocketReply reply) {
                             if (reply.getErrorCode() == SocketNoError)
                                 return;
                             ++failures;
                             lastError = reply.getErrorCode();
                             if (channel) {
                                 channel->unInit();
                                 channel.reset();
                             }
                         });
        channel->init(&services, socket->peerAddress(), socket->peerPort(), 1, 0, QString(), QString(), QString(), {});
    }
    ~TrackedChannel()
    {
        if (channel)
            channel->unInit();
    }

    void send(ProtocolType type, qint64 taskId, qint32 timeoutMs)
    {
        auto body = NearObjectManager::instance()->getFree<AdaptDataPackage>();
        body->setTaskId(taskId);
        body->setTimeout(timeoutMs);
        body->setAdaptType(AdaptType::Message);
        body->setPriority(SendPriority::Control);
        body->setEncrypt(type != ProtocolType::Ping);
        channel->addtoQueue(qint32(type), body);
    }

    ChannelServices services;
    StandingSocket *socket = nullptr;
    std::shared_ptr<ConnectChannel> channel;
    QObject context;
    int failures = 0;
    int lastError = 0;
};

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
    void waitingPackageNeverTimesOut();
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
    TrackedChannel tracked;
    tracked.send(ProtocolType::Ping, 601, 30);
    QTRY_VERIFY(!tracked.socket->written.isEmpty());
    QTRY_COMPARE(tracked.failures, 1);
    QCOMPARE(tracked.lastError, int(SocketTimeout));
    QVERIFY(!tracked.channel);
    QVERIFY(s_log.join('\n').contains(QStringLiteral("package time out, taskid = 601")));
    QTest::qWait(80);
    QCOMPARE(tracked.failures, 1);
}

void tst_PackageTrackHelper::finishedWriteNeverTimesOut()
{
    TrackedChannel tracked;
    tracked.send(ProtocolType::Ping, 602, 40);
    QTRY_VERIFY(!tracked.socket->written.isEmpty());
    Q_EMIT tracked.socket->byteWritten(tracked.socket->written.size());
    QTest::qWait(120);
    QCOMPARE(tracked.failures, 0);
    QVERIFY(tracked.channel);
}

void tst_PackageTrackHelper::waitingPackageNeverTimesOut()
{
    // Its write never begins: it waits for a key that never comes.
    TrackedChannel tracked;
    tracked.send(ProtocolType::Ack, 603, 30);
    QTest::qWait(120);
    QVERIFY(tracked.socket->written.isEmpty());
    QCOMPARE(tracked.failures, 0);
}

void tst_PackageTrackHelper::untrackedWithoutTimeout()
{
    TrackedChannel tracked;
    tracked.send(ProtocolType::Ping, 604, 0);
    QTRY_VERIFY(!tracked.socket->written.isEmpty());
    QTest::qWait(80);
    QCOMPARE(tracked.failures, 0);
}

void tst_PackageTrackHelper::repeatedIdKeepsFirstTimer()
{
    TrackedChannel tracked;
    tracked.send(ProtocolType::Ping, 605, 30);
    tracked.send(ProtocolType::Ping, 605, 60000);
    QVERIFY(s_log.join('\n').contains(QStringLiteral("pack taskid repeat taskId=605")));
    QTRY_COMPARE(tracked.failures, 1);
    QCOMPARE(tracked.lastError, int(SocketTimeout));
}

QTEST_MAIN(tst_PackageTrackHelper)
#include "tst_packagetrackhelper.moc"
