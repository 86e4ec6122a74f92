#include "nearfield/core/NearFieldManager.h"
#include "nearfield/manager/NearFieldManagerAccess_p.h"
#include "nearfield/manager/NearfieldManagerImpl.h"
#include "nearfield/core/NearfieldHandlerManager.h"
#include "nearfield/core/NearfieldObserverCenter_p.h"
#include "nearfield/core/NearfieldObserverCenter_p.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/SocketReplyImpl_p.h"
#include "nearfield/core/ThreadPoolManager_p.h"
#include "nearfield/core/NearfieldThread_p.h"
#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/transfer/FileInfoProcess.h"

#include "LogCapture.h"
#include "ThreadCount.h"

#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <thread>

using namespace Nearfield;

// The manager while it is running; unInit closes the process-wide pools, so it has its own file.
class tst_NearFieldManager : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void propertiesBeforeAndAfterInit();
    void initTwiceBuildsOnceAndRelaysOnce();
    void initWithEmptySettings();
    void initCreatesFileInfoProcess();
    void runInMainThreadFromWorker();
    void destructionWithoutUnInitStopsWorkers();
    void listening();
    void startServiceOffMainThread();
};


void tst_NearFieldManager::propertiesBeforeAndAfterInit()
{
    NearFieldManager manager;
    QCOMPARE(manager.getVersion(), qint64(4));
    QVERIFY(!manager.property("version").isValid());
    QVERIFY(!manager.getHandlerManager());
    QVERIFY(!manager.getDiscoverController());

    QVERIFY(manager.init({}));
    QCOMPARE(manager.getVersion(), qint64(4));
    QCOMPARE(manager.property("version").toLongLong(), qint64(4));
    QVERIFY(manager.getHandlerManager());
    QCOMPARE(manager.property("HandlerManager").value<NearfieldHandlerManager *>(), manager.getHandlerManager());
}

void tst_NearFieldManager::initTwiceBuildsOnceAndRelaysOnce()
{
    NearFieldManager manager;
    QStringList missing{QStringLiteral("untouched")};
    QVERIFY(manager.init({}, &missing));
    const auto impl = testing::managerImpl(manager);
    const auto observer = impl->getObserverCenter();
    const auto pool = impl->getThreadPoolManager();
    QVERIFY(manager.init({{QStringLiteral("DataSendPerSecond"), 5}}, &missing));
    QCOMPARE(missing, QStringList{QStringLiteral("untouched")});
    QCOMPARE(impl->getObserverCenter(), observer);
    QCOMPARE(impl->getThreadPoolManager(), pool);

    QSignalSpy spy(&manager, &NearFieldManager::socketConnectStateChange);
    auto reply = NearObjectManager::instance()->getFree<SocketReplyImpl>();
    QVERIFY(reply);
    observer->onSocketConnectStateChange(reply);
    QCOMPARE(spy.count(), 1);
}

void tst_NearFieldManager::initWithEmptySettings()
{
    NearFieldManager manager;
    QVERIFY(manager.init({}));
    QVERIFY(testing::managerImpl(manager)->initParams().isEmpty());
}

void tst_NearFieldManager::initCreatesFileInfoProcess()
{
    NearFieldManager manager;
    const auto impl = testing::managerImpl(manager);
    QVERIFY(!impl->getFileInfoProcess());
    QVERIFY(manager.init({}));
    const auto process = impl->getFileInfoProcess();
    QVERIFY(process);
    QCOMPARE(impl->channelServices().fileInfoProcess, process);

    // It runs its jobs on a worker of its own.
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("empty")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QString md5;
    QVERIFY(process->calculateFileMd5(file.fileName(), 1, [&](const QString &digest, qint64, TransferFileResult) { md5 = digest; }));
    QTRY_COMPARE(md5, QStringLiteral("d41d8cd98f00b204e9800998ecf8427e"));
}

void tst_NearFieldManager::runInMainThreadFromWorker()
{
    NearFieldManager manager;
    QVERIFY(manager.init({}));
    const auto impl = testing::managerImpl(manager);

    QList<int> order;
    bool ranOnMain = true;
    impl->runInMainThread([&](NearfieldManagerImpl *) { order.append(0); });
    QCOMPARE(order, QList<int>{0}); // on the main thread it runs before returning

    auto worker = impl->getThreadPoolManager()->getThread();
    QVERIFY(worker);
    worker->postTask([&] {
        for (int i = 1; i <= 3; ++i)
            impl->runInMainThread([&, i](NearfieldManagerImpl *target) {
                ranOnMain = ranOnMain && QThread::currentThread() == qApp->thread() && target == impl.get();
                order.append(i);
            });
    });
    QTRY_COMPARE(order, (QList<int>{0, 1, 2, 3}));
    QVERIFY(ranOnMain);
}

void tst_NearFieldManager::destructionWithoutUnInitStopsWorkers()
{
    const int before = settledThreadCount();
    {
        NearFieldManager manager;
        QVERIFY(manager.init({}));
        auto pool = testing::managerImpl(manager)->getThreadPoolManager();
        for (int i = 0; i < 3; ++i)
            QVERIFY(pool->getThread());
        QVERIFY(processThreadCount() >= before + 3);
    }
    QTRY_COMPARE(processThreadCount(), before);
}

void tst_NearFieldManager::listening()
{
    NearFieldManager manager;
    QCOMPARE(manager.startService(0), quint16(0)); // before init
    QVERIFY(!manager.isServiceRunning(0));
    QVERIFY(manager.init({}));

    // A system-chosen port stays filed under 0, as the host asked for it.
    const quint16 port = manager.startService(0);
    QVERIFY(port != 0);
    QVERIFY(manager.isServiceRunning(0));
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(probe.waitForConnected(5000));

    manager.stopService(0);
    QVERIFY(!manager.isServiceRunning(0));
    QVERIFY(manager.startService(0) != 0);
    manager.stopAllService();
    QVERIFY(!manager.isServiceRunning(0));
    QVERIFY(!manager.getUsingIp().isEmpty());
}

void tst_NearFieldManager::startServiceOffMainThread()
{
    NearFieldManager manager;
    QVERIFY(manager.init({}));
    LogCapture capture;
    quint16 port = 1;
    std::thread([&] { port = manager.startService(0); }).join();
    QCOMPARE(port, quint16(0));
    const QString log = capture.lines().join(QLatin1Char('\n'));
    QVERIFY2(log.contains(QStringLiteral("startServer port = 0")), qPrintable(log));
    QVERIFY(log.indexOf(QStringLiteral("port = 0")) < log.indexOf(QStringLiteral("must run in main thread")));
}

QTEST_GUILESS_MAIN(tst_NearFieldManager)
#include "tst_nearfieldmanager.moc"
