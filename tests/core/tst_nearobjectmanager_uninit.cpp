#include "nearfield/core/NearObjectManager_p.h"

#include "PooledTestObjects.h"

#include <QtTest>

#include <thread>

using Nearfield::NearObjectManager;

// unInit closes the process-wide pools for good, so these cases have their own executable.
class tst_NearObjectManagerUnInit : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void unInitEmptiesAndCloses();
    void emptyOnMainAndWorkers();
    void releaseAfterUnInitDeletes();
};

static std::shared_ptr<PooledThing> s_heldAcrossUnInit;

void tst_NearObjectManagerUnInit::initTestCase()
{
    Nearfield::getMainThreadId();
    QVERIFY(NearObjectManager::instance()->getFree<PooledThing>());
}

void tst_NearObjectManagerUnInit::unInitEmptiesAndCloses()
{
    NearObjectManager *manager = NearObjectManager::instance();
    auto idleOnMain = manager->getFree<PooledThing>();
    s_heldAcrossUnInit = manager->getFree<PooledThing>();
    idleOnMain.reset();
    std::thread([manager] { manager->getFree<PooledThing>().reset(); }).join();
    QCoreApplication::sendPostedEvents(); // the worker's release is queued to this thread
    QCOMPARE(PooledThing::alive.load(), 3);

    manager->unInit();
    QVERIFY(manager->isClosed());
    QCOMPARE(PooledThing::alive.load(), 1); // only the one in use
}

void tst_NearObjectManagerUnInit::emptyOnMainAndWorkers()
{
    NearObjectManager *manager = NearObjectManager::instance();
    QVERIFY(!manager->getFree<PooledThing>());
    QVERIFY(!manager->getFree<ClearedThing>());
    bool workerGotOne = true;
    std::thread([&] { workerGotOne = bool(manager->getFree<PooledThing>()); }).join();
    QVERIFY(!workerGotOne);
    manager->unInit(); // a second call changes nothing
    QVERIFY(!manager->getFree<PooledThing>());
}

// Objects taken back after the pools closed were never handed out again, and those whose return
// was still queued when the event loop ended leaked: a release after unInit deletes its object.
void tst_NearObjectManagerUnInit::releaseAfterUnInitDeletes()
{
    s_heldAcrossUnInit.reset();
    QCOMPARE(PooledThing::alive.load(), 0);
    QVERIFY(!NearObjectManager::instance()->getFree<PooledThing>());
}

QTEST_GUILESS_MAIN(tst_NearObjectManagerUnInit)
#include "tst_nearobjectmanager_uninit.moc"
