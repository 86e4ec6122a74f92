#include "nearfield/core/ThreadPoolManager_p.h"
#include "nearfield/core/ThreadStrategy_p.h"

#include "LogCapture.h"
#include "ThreadCount.h"

#include <QtTest>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <vector>

using Nearfield::NearfieldThread;
using WorkerPtr = std::shared_ptr<NearfieldThread>;

namespace {

// True once the worker has run a task posted now, i.e. it was started and is alive.
bool runsTasks(const WorkerPtr &worker)
{
    auto ran = std::make_shared<std::atomic_bool>(false);
    worker->postTask([ran] { *ran = true; });
    QElapsedTimer clock;
    clock.start();
    while (!*ran && clock.elapsed() < 5000)
        QTest::qWait(1);
    return *ran;
}

// Runs a task on the worker that lasts until `go` is set (at most five seconds), then lingers
// a little, as a task finishing its work; returns once the task has begun.
bool runBlockingTask(const WorkerPtr &worker, const std::shared_ptr<std::atomic_bool> &go, int lingerMs)
{
    auto begun = std::make_shared<std::atomic_bool>(false);
    worker->postTask([go, begun, lingerMs] {
        *begun = true;
        QElapsedTimer clock;
        clock.start();
        while (!*go && clock.elapsed() < 5000)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(lingerMs));
    });
    return QTest::qWaitFor([&] { return begun->load(); }, 5000);
}

std::set<std::thread::id> idsOf(const std::vector<WorkerPtr> &workers)
{
    std::set<std::thread::id> ids;
    for (const WorkerPtr &worker : workers)
        ids.insert(worker->getThreadId());
    return ids;
}

} // namespace

class tst_ThreadPoolManager : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cleanup();
    void createNewGivesDistinctStartedWorkers();
    void stopAllStopsAndForgetsWorkers();
    void getFreeCount_data();
    void getFreeCount();
    void getFreeRotates();
    void refusedThreads();
    void poolBeforeInit();
    void poolKeepsFirstStrategy_data();
    void poolKeepsFirstStrategy();
    void poolAfterRelease();
    void droppedWorkerEndsAndIsForgotten();
    void releaseJoinsDroppedWorkers();
    void releaseGivesUpOnAStuckWorker();
    void destructionStopsWorkers();
    void sharedStaysWithinItsBound_data();
    void sharedStaysWithinItsBound();
    void sharedWorkerOutlivesOneHolder();
    void sharedRefusedThreadFallsBackOnHeldOne();
    void sharedReleaseJoinsEveryWorker();
};

void tst_ThreadPoolManager::cleanup()
{
    Nearfield::testing::failThreadStarts(0);
}

void tst_ThreadPoolManager::createNewGivesDistinctStartedWorkers()
{
    Nearfield::CreateNewStrategy strategy;
    strategy.init(0);
    std::vector<WorkerPtr> workers;
    for (int i = 0; i < 3; ++i) {
        workers.push_back(strategy.getThread());
        QVERIFY(workers.back());
        QVERIFY(runsTasks(workers.back()));
    }
    QCOMPARE(idsOf(workers).size(), size_t(3));
    strategy.stopAll();
}

void tst_ThreadPoolManager::stopAllStopsAndForgetsWorkers()
{
    Nearfield::CreateNewStrategy strategy;
    std::vector<std::weak_ptr<NearfieldThread>> watched;
    for (int i = 0; i < 3; ++i)
        watched.push_back(strategy.getThread());
    // The strategy alone holds them; stopAll must end and forget all three.
    strategy.stopAll();
    for (const auto &weak : watched)
        QVERIFY(weak.expired());
}

void tst_ThreadPoolManager::getFreeCount_data()
{
    QTest::addColumn<int>("requested");
    QTest::addColumn<unsigned int>("hardware");
    QTest::addColumn<int>("expected");
    QTest::newRow("explicit count") << 2 << 8u << 2;
    QTest::newRow("zero takes hardware") << 0 << 3u << 3;
    QTest::newRow("negative takes hardware") << -5 << 2u << 2;
    QTest::newRow("no hardware count") << 0 << 0u << 4;
}

void tst_ThreadPoolManager::getFreeCount()
{
    QFETCH(int, requested);
    QFETCH(unsigned int, hardware);
    QFETCH(int, expected);
    Nearfield::GetFreeStrategy strategy([hardware] { return hardware; });
    strategy.init(requested);
    std::vector<WorkerPtr> handedOut;
    for (int i = 0; i < expected * 2; ++i)
        handedOut.push_back(strategy.getThread());
    QCOMPARE(int(idsOf(handedOut).size()), expected);
    strategy.stopAll();
}

void tst_ThreadPoolManager::getFreeRotates()
{
    Nearfield::GetFreeStrategy strategy([] { return 0u; });
    strategy.init(0);
    std::vector<WorkerPtr> handedOut;
    for (int i = 0; i < 9; ++i) {
        handedOut.push_back(strategy.getThread());
        QVERIFY(handedOut.back());
    }
    for (int i = 0; i < 4; ++i) {
        QVERIFY(runsTasks(handedOut[i]));
        for (int j = i + 1; j < 4; ++j)
            QVERIFY(handedOut[i] != handedOut[j]);
    }
    QCOMPARE(handedOut[4], handedOut[0]);
    QCOMPARE(handedOut[5], handedOut[1]);
    QCOMPARE(handedOut[8], handedOut[0]);

    strategy.stopAll();
    for (int i = 0; i < 4; ++i)
        QVERIFY(handedOut[i]->isStopped());
    QVERIFY(!strategy.getThread());
}

void tst_ThreadPoolManager::refusedThreads()
{
    Nearfield::testing::failThreadStarts(1);
    Nearfield::CreateNewStrategy createNew;
    QVERIFY(!createNew.getThread());
    QVERIFY(createNew.getThread());
    createNew.stopAll();

    // A refused worker leaves the rotation one short instead of holding an empty slot.
    Nearfield::testing::failThreadStarts(1);
    Nearfield::GetFreeStrategy getFree([] { return 0u; });
    getFree.init(4);
    std::vector<WorkerPtr> handedOut;
    for (int i = 0; i < 6; ++i) {
        handedOut.push_back(getFree.getThread());
        QVERIFY(handedOut.back());
    }
    QCOMPARE(idsOf(handedOut).size(), size_t(3));
    getFree.stopAll();

    Nearfield::testing::failThreadStarts(4);
    Nearfield::GetFreeStrategy none([] { return 0u; });
    none.init(0);
    QVERIFY(!none.getThread());
}

void tst_ThreadPoolManager::poolBeforeInit()
{
    Nearfield::ThreadPoolManager pool;
    QVERIFY(!pool.getThread());
    pool.release();
    pool.dropThread(nullptr);
}

void tst_ThreadPoolManager::poolKeepsFirstStrategy_data()
{
    QTest::addColumn<bool>("firstCreateNew");
    QTest::addColumn<int>("firstCount");
    QTest::addColumn<bool>("secondCreateNew");
    QTest::addColumn<int>("secondCount");
    QTest::newRow("create-new, then shared") << true << 0 << false << 1;
    QTest::newRow("shared, then create-new") << false << 1 << true << 0;
}

void tst_ThreadPoolManager::poolKeepsFirstStrategy()
{
    QFETCH(bool, firstCreateNew);
    QFETCH(int, firstCount);
    QFETCH(bool, secondCreateNew);
    QFETCH(int, secondCount);
    Nearfield::ThreadPoolManager pool;
    pool.init(firstCreateNew, firstCount);
    pool.init(secondCreateNew, secondCount);
    WorkerPtr a = pool.getThread();
    WorkerPtr b = pool.getThread();
    QVERIFY(a && b);
    // One shared worker answers both requests; the new-thread strategy gives two.
    QCOMPARE(a != b, firstCreateNew);
    pool.release();
    QVERIFY(a->isStopped());
    QVERIFY(b->isStopped());
}

void tst_ThreadPoolManager::poolAfterRelease()
{
    Nearfield::ThreadPoolManager pool;
    pool.init(true, 0);
    WorkerPtr before = pool.getThread();
    QVERIFY(before);
    pool.release();
    QVERIFY(before->isStopped());
    pool.release();
    WorkerPtr after = pool.getThread();
    QVERIFY(after);
    QVERIFY(after != before);
    QVERIFY(runsTasks(after));
}

void tst_ThreadPoolManager::droppedWorkerEndsAndIsForgotten()
{
    // Regression: an ended connection's workers stayed recorded in the pool and kept
    // waiting on their queues until unInit.
    Nearfield::ThreadPoolManager pool;
    pool.init(true, 0);
    WorkerPtr kept = pool.getThread();
    WorkerPtr dropped = pool.getThread();
    QVERIFY(kept && dropped);
    std::weak_ptr<NearfieldThread> watch = dropped;
    pool.dropThread(dropped);
    QVERIFY(dropped->isStopped());
    QVERIFY(!kept->isStopped());
    dropped.reset();
    // Kept until it has ended, so that release could still join it; the pool's next call
    // joins and forgets it. One that ended at once was joined by the drop itself.
    QTRY_VERIFY(watch.expired() || watch.lock()->hasEnded());
    WorkerPtr next = pool.getThread();
    QVERIFY(next);
    QVERIFY(watch.expired());

    pool.dropThread(watch.lock()); // already gone: harmless
    pool.release();
    QVERIFY(kept->isStopped());
}

// A pool of new workers with one of them inside a task that lasts until `go` is set.
struct BusyPool
{
    bool start(int lingerMs)
    {
        pool.init(true, 0);
        worker = pool.getThread();
        return worker && runBlockingTask(worker, go, lingerMs);
    }

    const int threadsBefore = settledThreadCount();
    Nearfield::ThreadPoolManager pool;
    WorkerPtr worker;
    std::shared_ptr<std::atomic_bool> go = std::make_shared<std::atomic_bool>(false);
};

void tst_ThreadPoolManager::releaseJoinsDroppedWorkers()
{
    // Regression: a dropped worker was forgotten at once, so release returned while it was
    // still finishing its task and a host could unload the library under it.
    BusyPool busy;
    QVERIFY(busy.start(50));
    busy.pool.dropThread(busy.worker);
    busy.worker.reset();
    *busy.go = true;
    busy.pool.release();
    QCOMPARE(processThreadCount(), busy.threadsBefore);
}

void tst_ThreadPoolManager::releaseGivesUpOnAStuckWorker()
{
    BusyPool busy;
    QVERIFY(busy.start(0));
    LogCapture log;
    QElapsedTimer clock;
    clock.start();
    busy.pool.release(50);
    QVERIFY(clock.elapsed() < 2000);
    QCOMPARE(log.count(QStringLiteral("1 worker threads did not end within 50 ms")), 1);
    QVERIFY(busy.worker->isStopped());
    // Let go of, it ends on its own once its task returns.
    busy.worker.reset();
    *busy.go = true;
    QTRY_COMPARE(processThreadCount(), busy.threadsBefore);
}

void tst_ThreadPoolManager::destructionStopsWorkers()
{
    WorkerPtr worker;
    {
        Nearfield::ThreadPoolManager pool;
        pool.init(true, 0);
        worker = pool.getThread();
        QVERIFY(worker);
    }
    QVERIFY(worker->isStopped());
    // Joined by the pool: waiting again returns at once.
    worker->waitForEnd();
}

void tst_ThreadPoolManager::sharedStaysWithinItsBound_data()
{
    QTest::addColumn<int>("perRole");
    QTest::addColumn<unsigned int>("hardware");
    QTest::addColumn<int>("expectedPerRole");
    QTest::newRow("explicit") << 3 << 16u << 3;
    QTest::newRow("half the hardware") << 0 << 16u << 8;
    QTest::newRow("small machine takes the floor") << 0 << 2u << Nearfield::SharedRoleStrategy::minPerRole;
    QTest::newRow("no hardware count") << 0 << 0u << Nearfield::SharedRoleStrategy::minPerRole;
}

void tst_ThreadPoolManager::sharedStaysWithinItsBound()
{
    // Each connection took four workers of its own: 500 connections made 2000 threads.
    QFETCH(int, perRole);
    QFETCH(unsigned int, hardware);
    QFETCH(int, expectedPerRole);
    Nearfield::SharedRoleStrategy strategy([hardware] { return hardware; });
    strategy.init(perRole);
    QCOMPARE(strategy.perRoleLimit(), expectedPerRole);
    const int holders = expectedPerRole * 5 + 2;
    std::map<Nearfield::WorkerRole, std::vector<WorkerPtr>> handedOut;
    for (const auto role : {Nearfield::WorkerRole::Send, Nearfield::WorkerRole::Receive, Nearfield::WorkerRole::BlockWrite}) {
        for (int i = 0; i < holders; ++i) {
            handedOut[role].push_back(strategy.getThread(role));
            QVERIFY(handedOut[role].back());
        }
        // Least-loaded: the holders spread evenly over the role's workers.
        const std::set<std::thread::id> ids = idsOf(handedOut[role]);
        QCOMPARE(int(ids.size()), expectedPerRole);
        for (const WorkerPtr &worker : handedOut[role])
            QVERIFY(strategy.holdersOf(worker) <= holders / expectedPerRole + 1);
    }
    // Roles never share a worker.
    std::set<std::thread::id> all;
    for (const auto &entry : handedOut)
        for (const std::thread::id &id : idsOf(entry.second))
            QVERIFY(all.insert(id).second);
    QCOMPARE(strategy.threadCount(), 3 * expectedPerRole);
    strategy.stopAll();
    QCOMPARE(strategy.threadCount(), 0);
}

void tst_ThreadPoolManager::sharedWorkerOutlivesOneHolder()
{
    // A channel that ended must not stop the worker its neighbours still use; the last one
    // that lets go ends it.
    Nearfield::ThreadPoolManager pool;
    pool.initShared(1);
    QCOMPARE(pool.threadBound(), Nearfield::workerRoleCount);
    WorkerPtr first = pool.getThread(Nearfield::WorkerRole::Receive);
    WorkerPtr second = pool.getThread(Nearfield::WorkerRole::Receive);
    QVERIFY(first && first == second);
    Nearfield::ThreadPoolManager::giveBack(std::weak_ptr<Nearfield::ThreadPoolManager>(), first); // no pool: only stops
    QVERIFY(first->isStopped());
    WorkerPtr third = pool.getThread(Nearfield::WorkerRole::Send);
    WorkerPtr fourth = pool.getThread(Nearfield::WorkerRole::Send);
    QVERIFY(third == fourth);
    pool.dropThread(third);
    QVERIFY(!fourth->isStopped());
    QVERIFY(runsTasks(fourth));
    std::weak_ptr<NearfieldThread> watch = fourth;
    pool.dropThread(fourth);
    third.reset();
    fourth.reset();
    {
        // The drop may already have joined and forgotten a worker that ended at once.
        const WorkerPtr held = watch.lock();
        QVERIFY(!held || held->isStopped());
    }
    // Joined and forgotten by a later call once it has ended.
    QTRY_VERIFY(!watch.lock() || watch.lock()->hasEnded());
    WorkerPtr again = pool.getThread(Nearfield::WorkerRole::Send);
    QVERIFY(again && runsTasks(again));
    QVERIFY(watch.expired());
    pool.release();
    QVERIFY(again->isStopped());
}

void tst_ThreadPoolManager::sharedRefusedThreadFallsBackOnHeldOne()
{
    Nearfield::SharedRoleStrategy strategy;
    strategy.init(4);
    Nearfield::testing::failThreadStarts(1);
    QVERIFY(!strategy.getThread(Nearfield::WorkerRole::BlockRead));
    WorkerPtr held = strategy.getThread(Nearfield::WorkerRole::BlockRead);
    QVERIFY(held);
    Nearfield::testing::failThreadStarts(1);
    QCOMPARE(strategy.getThread(Nearfield::WorkerRole::BlockRead), held);
    QCOMPARE(strategy.holdersOf(held), 2);
    strategy.stopAll();
}

void tst_ThreadPoolManager::sharedReleaseJoinsEveryWorker()
{
    const int before = settledThreadCount();
    Nearfield::ThreadPoolManager pool;
    pool.initShared(2);
    std::vector<WorkerPtr> held;
    for (int i = 0; i < 20; ++i)
        held.push_back(pool.getThread(Nearfield::WorkerRole(i % Nearfield::workerRoleCount)));
    QCOMPARE(pool.threadCount(), pool.threadBound());
    QCOMPARE(processThreadCount(), before + pool.threadBound());
    // One still in a task, one dropped by its last holder: release joins both.
    auto go = std::make_shared<std::atomic_bool>(false);
    QVERIFY(runBlockingTask(held.front(), go, 30));
    *go = true;
    pool.release();
    QCOMPARE(processThreadCount(), before);
    for (const WorkerPtr &worker : held)
        QVERIFY(worker->isStopped());
}

QTEST_GUILESS_MAIN(tst_ThreadPoolManager)
#include "tst_threadpoolmanager.moc"
