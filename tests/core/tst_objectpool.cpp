#include "nearfield/core/ObjectPool_p.h"

#include "PooledTestObjects.h"

#include <QtTest>

#include <thread>

using Nearfield::ObjectPool;

class tst_ObjectPool : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cleanup();
    void reusesReleasedObjectReset();
    void resetThroughClear();
    void handsOutInReleaseOrder();
    void typesKeepTheirOwnLists();
    void clearDeletesIdleObjects();
    void destructorDeletesIdleObjects();
    void releaseAfterPoolDestroyedDeletes();
    void releaseOnWorkerReturnsToPool();
    void closeTakesInQueuedReturns();
    void releaseAfterCloseDeletesAtOnce();
    void objectMadeOnWorkerLivesOnPoolThread();
    void lockedPoolServesConcurrentWorkers();
    void releaseOnWorkerToLockedPoolIsBackAtOnce();
};

void tst_ObjectPool::cleanup()
{
    QCOMPARE(PooledThing::alive.load(), 0);
}

void tst_ObjectPool::reusesReleasedObjectReset()
{
    ObjectPool pool;
    std::shared_ptr<PooledThing> first = pool.getFree<PooledThing>();
    QVERIFY(first);
    first->value = 42;
    PooledThing *raw = first.get();
    first.reset();
    QCOMPARE(PooledThing::alive.load(), 1);

    std::shared_ptr<PooledThing> again = pool.getFree<PooledThing>();
    QCOMPARE(again.get(), raw);
    QCOMPARE(again->value, 0);
    QCOMPARE(again->resets, 1);
}

void tst_ObjectPool::resetThroughClear()
{
    ObjectPool pool;
    std::shared_ptr<ClearedThing> thing = pool.getFree<ClearedThing>();
    thing->text = QStringLiteral("left over");
    ClearedThing *raw = thing.get();
    thing.reset();
    thing = pool.getFree<ClearedThing>();
    QCOMPARE(thing.get(), raw);
    QVERIFY(thing->text.isEmpty());
}

void tst_ObjectPool::handsOutInReleaseOrder()
{
    ObjectPool pool;
    auto a = pool.getFree<PooledThing>();
    auto b = pool.getFree<PooledThing>();
    PooledThing *rawA = a.get();
    PooledThing *rawB = b.get();
    QVERIFY(rawA != rawB);
    b.reset(); // b goes back first
    a.reset();
    QCOMPARE(pool.getFree<PooledThing>().get(), rawB);
    // the first hand-out went straight back, so it is now behind a
    auto next = pool.getFree<PooledThing>();
    QCOMPARE(next.get(), rawA);
}

void tst_ObjectPool::typesKeepTheirOwnLists()
{
    ObjectPool pool;
    pool.getFree<PooledThing>().reset();
    QCOMPARE(pool.idleCount<PooledThing>(), 1);
    QCOMPARE(pool.idleCount<ClearedThing>(), 0);
    auto cleared = pool.getFree<ClearedThing>();
    QVERIFY(cleared);
    QCOMPARE(pool.idleCount<PooledThing>(), 1);
}

void tst_ObjectPool::clearDeletesIdleObjects()
{
    ObjectPool pool;
    auto held = pool.getFree<PooledThing>();
    pool.getFree<PooledThing>().reset();
    QCOMPARE(PooledThing::alive.load(), 2);
    pool.clear();
    QCOMPARE(PooledThing::alive.load(), 1);
    QCOMPARE(pool.idleCount<PooledThing>(), 0);
    // an object in use when the pool was cleared still comes back
    held.reset();
    QCOMPARE(pool.idleCount<PooledThing>(), 1);
}

void tst_ObjectPool::destructorDeletesIdleObjects()
{
    // Guards against a pool that dropped its lists but leaked the objects in them.
    {
        ObjectPool pool;
        auto a = pool.getFree<PooledThing>();
        auto b = pool.getFree<PooledThing>();
        a.reset();
        b.reset();
        QCOMPARE(PooledThing::alive.load(), 2);
    }
    QCOMPARE(PooledThing::alive.load(), 0);
}

void tst_ObjectPool::releaseAfterPoolDestroyedDeletes()
{
    std::shared_ptr<PooledThing> survivor;
    {
        ObjectPool pool;
        survivor = pool.getFree<PooledThing>();
    }
    QCOMPARE(PooledThing::alive.load(), 1);
    survivor.reset();
    QCOMPARE(PooledThing::alive.load(), 0);
}

void tst_ObjectPool::releaseOnWorkerReturnsToPool()
{
    ObjectPool pool; // unlocked: used on this thread only, released anywhere
    auto thing = pool.getFree<PooledThing>();
    PooledThing *raw = thing.get();
    std::thread worker([held = std::move(thing)]() mutable { held.reset(); });
    worker.join();
    QCOMPARE(pool.idleCount<PooledThing>(), 0); // queued, not yet back
    QTRY_COMPARE(pool.idleCount<PooledThing>(), 1);
    QCOMPARE(pool.getFree<PooledThing>().get(), raw);
}

// A return still queued when the host's event loop ends was never delivered, and its object
// leaked: closing takes such returns in while the loop still exists.
void tst_ObjectPool::closeTakesInQueuedReturns()
{
    ObjectPool pool;
    auto thing = pool.getFree<PooledThing>();
    std::thread worker([held = std::move(thing)]() mutable { held.reset(); });
    worker.join();
    QCOMPARE(PooledThing::alive.load(), 1); // its return is queued
    pool.close();
    QCOMPARE(PooledThing::alive.load(), 0);
    QCOMPARE(pool.idleCount<PooledThing>(), 0);
}

void tst_ObjectPool::releaseAfterCloseDeletesAtOnce()
{
    ObjectPool pool;
    auto onMain = pool.getFree<PooledThing>();
    auto onWorker = pool.getFree<PooledThing>();
    pool.close();
    onMain.reset();
    QCOMPARE(PooledThing::alive.load(), 1);
    std::thread worker([held = std::move(onWorker)]() mutable { held.reset(); });
    worker.join();
    QCOMPARE(PooledThing::alive.load(), 0);
    QCoreApplication::processEvents();
    QCOMPARE(pool.idleCount<PooledThing>(), 0);
}

void tst_ObjectPool::objectMadeOnWorkerLivesOnPoolThread()
{
    // Guards against objects stranded on a worker thread that has ended.
    std::mutex mutex;
    ObjectPool pool(&mutex);
    std::shared_ptr<PooledThing> made;
    std::thread worker([&] { made = pool.getFree<PooledThing>(); });
    worker.join();
    QVERIFY(made);
    QCOMPARE(made->thread(), QThread::currentThread());
    PooledThing *raw = made.get();
    made.reset(); // released here, on the pool's thread: back at once
    QCOMPARE(pool.idleCount<PooledThing>(), 1);

    std::shared_ptr<PooledThing> reused;
    std::thread second([&] { reused = pool.getFree<PooledThing>(); });
    second.join();
    QCOMPARE(reused.get(), raw);
}

void tst_ObjectPool::lockedPoolServesConcurrentWorkers()
{
    std::mutex mutex;
    ObjectPool pool(&mutex);
    constexpr int workers = 4;
    constexpr int rounds = 500;
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back([&pool] {
            for (int i = 0; i < rounds; ++i) {
                auto thing = pool.getFree<PooledThing>();
                thing->value = i + 1;
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    // every release went back on its worker; each object is idle exactly once
    QCOMPARE(pool.idleCount<PooledThing>(), PooledThing::alive.load());
    QVERIFY(PooledThing::alive.load() <= workers * rounds);
    pool.clear();
}

void tst_ObjectPool::releaseOnWorkerToLockedPoolIsBackAtOnce()
{
    // A pool under a mutex used to queue every worker's release to its thread: an event and a
    // wake-up of that thread per object, for a list the mutex already guards.
    std::mutex mutex;
    ObjectPool pool(&mutex);
    auto thing = pool.getFree<PooledThing>();
    PooledThing *raw = thing.get();
    std::thread worker([held = std::move(thing)]() mutable { held.reset(); });
    worker.join();
    QCOMPARE(pool.idleCount<PooledThing>(), 1);
    QCOMPARE(pool.getFree<PooledThing>().get(), raw);

    // Closed, a worker's release deletes its object.
    auto late = pool.getFree<PooledThing>();
    pool.close();
    std::thread closer([held = std::move(late)]() mutable { held.reset(); });
    closer.join();
    QCOMPARE(PooledThing::alive.load(), 0);
}

QTEST_GUILESS_MAIN(tst_ObjectPool)
#include "tst_objectpool.moc"
