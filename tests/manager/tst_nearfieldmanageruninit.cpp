#include "nearfield/core/NearFieldManager.h"
#include "nearfield/manager/NearFieldManagerAccess_p.h"
#include "nearfield/manager/NearfieldManagerImpl.h"
#include "nearfield/core/NearfieldHandlerManager.h"
#include "nearfield/core/NearfieldObserverCenter_p.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/SeedCreator_p.h"
#include "nearfield/core/SocketReplyImpl_p.h"
#include "nearfield/core/ThreadPoolManager_p.h"

#include "LogCapture.h"
#include "ThreadCount.h"

#include <QtTest>

#include <atomic>
#include <chrono>
#include <thread>

using namespace Nearfield;

class tst_NearFieldManagerUnInit : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void unInitBeforeInit();
    void unInitOffMainThreadDoesNothing();
    void unInitTearsDown();
};

void tst_NearFieldManagerUnInit::unInitBeforeInit()
{
    NearFieldManager manager;
    LogCapture log;
    manager.unInit();
    QCOMPARE(log.count(QStringLiteral("Nearfield::NearfieldManagerImpl::unInit didn't init yet")), 1);
}

void tst_NearFieldManagerUnInit::unInitOffMainThreadDoesNothing()
{
    NearFieldManager manager;
    QVERIFY(manager.init({}));
    const auto impl = testing::managerImpl(manager);
    LogCapture log;
    std::thread([&] { manager.unInit(); }).join();
    QCOMPARE(log.count(QStringLiteral("must run in main thread")), 1);
    QVERIFY(!impl->isShutDown());
    QVERIFY(NearObjectManager::instance()->getFree<SocketReplyImpl>());
}

void tst_NearFieldManagerUnInit::unInitTearsDown()
{
    // Regression: the workers of closed channels were stopped but not joined, so threads
    // still ran right after unInit returned.
    const QMap<QString, QVariant> settings{{QStringLiteral("LocalAuthToken"), QStringLiteral("Uq2wE7rT4yU9iO1p")},
                                           {QStringLiteral("LocalAuthSecretKey"),
                                            QStringLiteral("z8X3cV6bN1mQ5wE9rT2yU7iO4pA0sD3f")}};
    const int before = settledThreadCount();
    NearFieldManager manager;
    QVERIFY(manager.init(settings));
    const auto impl = testing::managerImpl(manager);
    impl->getSeedCreator()->setSeed(0x6101);
    NearFieldManager peer;
    QVERIFY(peer.init(settings));
    testing::managerImpl(peer)->getSeedCreator()->setSeed(0x6102);
    const quint16 port = peer.startService(0);
    QVERIFY(port);
    const Device device{QStringLiteral("peer"), QStringLiteral("127.0.0.1"), {port}};
    bool reached = false;
    manager.connectToHostEx({DeviceEx{device, 3}}, 3000, [&](qint64, const std::vector<std::pair<Device, quint16>> &r) {
        reached = r.size() == 1 && r.front().second == port;
    });
    QTRY_VERIFY(reached);
    QTRY_COMPARE(testing::managerImpl(peer)->channelCount(), 1);
    QVERIFY(impl->getThreadPoolManager()->getThread());
    // A worker that an ended channel handed back while it was still finishing a task.
    std::shared_ptr<NearfieldThread> finishing = impl->getThreadPoolManager()->getThread();
    QVERIFY(finishing);
    auto begun = std::make_shared<std::atomic_bool>(false);
    finishing->postTask([begun] {
        *begun = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    QVERIFY(QTest::qWaitFor([&] { return begun->load(); }, 5000));
    impl->getThreadPoolManager()->dropThread(finishing);
    finishing.reset();
    QVERIFY(impl->canStartWork(__PRETTY_FUNCTION__));
    QVERIFY(processThreadCount() > before);

    QSignalSpy spy(&manager, &NearFieldManager::socketConnectStateChange);
    manager.unInit();
    peer.unInit();
    QCOMPARE(processThreadCount(), before);
    QVERIFY(!NearObjectManager::instance()->getFree<SocketReplyImpl>());

    // Work that would start now could never report, so it is refused.
    {
        LogCapture log;
        QVERIFY(!impl->canStartWork(__PRETTY_FUNCTION__));
        QCOMPARE(log.count(QStringLiteral("didn't init yet")), 1);
    }
    // Once uninitialised nothing could report, so no id is handed out.
    QCOMPARE(manager.sendData(MessageData(), {}), qint64(0));
    QCOMPARE(manager.connectToHost({}, 10, {}), qint64(0));
    QCOMPARE(manager.startService(0), quint16(0));

    // The observer no longer reaches the host.
    auto reply = std::make_shared<SocketReplyImpl>();
    impl->getObserverCenter()->onSocketConnectStateChange(reply);
    QCOMPARE(spy.count(), 0);

    // A second unInit repeats the harmless teardown; init afterwards changes nothing.
    manager.unInit();
    const auto observer = impl->getObserverCenter();
    QVERIFY(manager.init({}));
    QCOMPARE(impl->getObserverCenter(), observer);
    QVERIFY(!impl->canStartWork(__PRETTY_FUNCTION__));
}

QTEST_GUILESS_MAIN(tst_NearFieldManagerUnInit)
#include "tst_nearfieldmanageruninit.moc"
