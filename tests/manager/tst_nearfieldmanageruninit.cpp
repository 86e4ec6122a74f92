#include "nearfield/core/NearFieldManager.h"
#include "nearfield/manager/NearfieldManagerImpl.h"
#include "nearfield/core/NearfieldHandlerManager.h"
#include "nearfield/core/NearfieldObserverCenter_p.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/SocketReplyImpl_p.h"
#include "nearfield/core/ThreadPoolManager_p.h"

#include "LogCapture.h"
#include "ThreadCount.h"

#include <QtTest>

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
    const int before = settledThreadCount();
    NearFieldManager manager;
    QVERIFY(manager.init({}));
    const auto impl = testing::managerImpl(manager);
    QVERIFY(impl->getThreadPoolManager()->getThread());
    QVERIFY(impl->canStartWork(__PRETTY_FUNCTION__));

    QSignalSpy spy(&manager, &NearFieldManager::socketConnectStateChange);
    manager.unInit();
    QTRY_COMPARE(processThreadCount(), before);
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
