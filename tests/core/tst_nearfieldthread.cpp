#include "nearfield/core/CallBackObject_p.h"
#include "nearfield/core/CommonSignalObject_p.h"
#include "nearfield/core/MainThread_p.h"
#include "nearfield/core/NearfieldThread_p.h"

#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using Nearfield::NearfieldThread;

namespace {

constexpr int producers = 4;
constexpr int perProducer = 2000;

// A latch a task can block on until the test lets it go.
class Gate
{
public:
    void open()
    {
        std::lock_guard<std::mutex> lock(mutex);
        opened = true;
        condition.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        condition.wait(lock, [this] { return opened; });
    }

private:
    std::mutex mutex;
    std::condition_variable condition;
    bool opened = false;
};

} // namespace

class tst_NearfieldThread : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void fifoWithConcurrentProducers();
    void postToStoppedWorkerIsDropped();
    void stopEndsAfterRunningTaskAndDropsQueued();
    void idleWorkerStopsPromptly();
    void onlyASleepingWorkerIsWoken();
    void quietTasksWaitForTheNextWakeUp();
    void stopTwiceIsHarmless();
    void lastOwnerLettingGoOnWorkerDetaches();
    void taskStoppingItsOwnWorker();
    void startNeedsSharedOwnerAndStartsOnce();
    void refusedThreadYieldsEmptyPointer();
    void workerIsNotMainThread();
    void carriersDeliverOnMainThreadInOrder();
};

void tst_NearfieldThread::initTestCase()
{
    Nearfield::testing::resetMainThreadId();
    QCOMPARE(Nearfield::getMainThreadId(), std::this_thread::get_id());
}

void tst_NearfieldThread::fifoWithConcurrentProducers()
{
    auto worker = NearfieldThread::create();
    QVERIFY(worker);

    // Written on the worker only; read after the worker has ended.
    std::vector<int> seen;
    std::atomic_int done{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < perProducer; ++i) {
                worker->postTask([&seen, &done, p, i] {
                    seen.push_back(p * perProducer + i);
                    ++done;
                });
            }
        });
    }
    for (auto &t : threads)
        t.join();
    QTRY_COMPARE_WITH_TIMEOUT(done.load(), producers * perProducer, 10000);
    worker->stop();
    worker->waitForEnd();

    QCOMPARE(int(seen.size()), producers * perProducer);
    std::vector<int> next(producers, 0);
    for (int value : seen) {
        const int p = value / perProducer;
        QCOMPARE(value % perProducer, next[p]);
        ++next[p];
    }
}

void tst_NearfieldThread::postToStoppedWorkerIsDropped()
{
    auto worker = NearfieldThread::create();
    QVERIFY(worker);
    worker->stop();
    worker->waitForEnd();
    bool ran = false;
    worker->postTask([&ran] { ran = true; });
    QVERIFY(worker->isStopped());
    QTest::qWait(20);
    QVERIFY(!ran);
}

void tst_NearfieldThread::stopEndsAfterRunningTaskAndDropsQueued()
{
    auto worker = NearfieldThread::create();
    QVERIFY(worker);
    Gate started;
    Gate release;
    std::atomic_bool firstFinished{false};
    std::atomic_int queuedRan{0};
    worker->postTask([&] {
        started.open();
        release.wait();
        firstFinished = true;
    });
    for (int i = 0; i < 5; ++i)
        worker->postTask([&queuedRan] { ++queuedRan; });
    started.wait();
    worker->stop();
    release.open();
    worker->waitForEnd();
    QVERIFY(firstFinished);
    QCOMPARE(queuedRan.load(), 0);
}

void tst_NearfieldThread::idleWorkerStopsPromptly()
{
    auto worker = NearfieldThread::create();
    QVERIFY(worker);
    QTest::qWait(10); // let it reach its wait
    QElapsedTimer clock;
    clock.start();
    worker->stop();
    worker->waitForEnd();
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
}

void tst_NearfieldThread::onlyASleepingWorkerIsWoken()
{
    // Every post used to signal the worker, busy or not, each a system call for the poster.
    auto worker = NearfieldThread::create();
    QVERIFY(worker);
    QTRY_VERIFY(worker->isWaiting());
    const int asleep = worker->wakeUpCount();
    Gate started;
    Gate release;
    worker->postTask([&] {
        started.open();
        release.wait();
    });
    started.wait();
    QCOMPARE(worker->wakeUpCount(), asleep + 1);
    std::atomic_int ran{0};
    for (int i = 0; i < 100; ++i)
        worker->postTask([&ran] { ++ran; });
    QCOMPARE(worker->wakeUpCount(), asleep + 1);
    QCOMPARE(worker->queuedCount(), 100);
    release.open();
    QTRY_COMPARE(ran.load(), 100);
    // Asleep again, the next post wakes it, once however many follow before it is up.
    QTRY_VERIFY(worker->isWaiting());
    Gate held;
    worker->postTask([&held] { held.wait(); });
    worker->postTask([&ran] { ++ran; });
    QCOMPARE(worker->wakeUpCount(), asleep + 2);
    held.open();
    QTRY_COMPARE(ran.load(), 101);
    worker->stop();
    worker->waitForEnd();
}

void tst_NearfieldThread::quietTasksWaitForTheNextWakeUp()
{
    auto worker = NearfieldThread::create();
    QVERIFY(worker);
    QTRY_VERIFY(worker->isWaiting());
    const int asleep = worker->wakeUpCount();
    std::vector<int> order;
    std::mutex orderMutex;
    const auto note = [&](int step) {
        return [&, step] {
            std::lock_guard<std::mutex> lock(orderMutex);
            order.push_back(step);
        };
    };
    worker->postQuietTask(note(1));
    worker->postQuietTask(note(2));
    QCOMPARE(worker->queuedCount(), 2);
    QCOMPARE(worker->wakeUpCount(), asleep);
    // The next ordinary task takes them along, in the order posted.
    worker->postTask(note(3));
    QTRY_COMPARE(worker->queuedCount(), 0);
    QTRY_VERIFY(worker->isWaiting());
    {
        std::lock_guard<std::mutex> lock(orderMutex);
        QCOMPARE(order, (std::vector<int>{1, 2, 3}));
    }
    QCOMPARE(worker->wakeUpCount(), asleep + 1);
    // Or a wake-up for them alone; none while nothing waits.
    worker->wakeUp();
    QCOMPARE(worker->wakeUpCount(), asleep + 1);
    worker->postQuietTask(note(4));
    worker->wakeUp();
    QTRY_COMPARE(worker->queuedCount(), 0);
    QCOMPARE(worker->wakeUpCount(), asleep + 2);
    worker->stop();
    worker->waitForEnd();
    QCOMPARE(order.back(), 4);
}

void tst_NearfieldThread::stopTwiceIsHarmless()
{
    auto worker = NearfieldThread::create();
    QVERIFY(worker);
    worker->stop();
    worker->stop();
    worker->waitForEnd();
    worker->waitForEnd();
    worker->stop();
    QVERIFY(worker->isStopped());
}

void tst_NearfieldThread::lastOwnerLettingGoOnWorkerDetaches()
{
    // Regression: the worker's own loop held the last reference and its destructor joined
    // itself, which aborts the process.
    auto worker = NearfieldThread::create();
    QVERIFY(worker);
    std::weak_ptr<NearfieldThread> watch = worker;
    // Shared with the task: nothing orders the detached worker's last steps before the test's end.
    auto started = std::make_shared<Gate>();
    auto release = std::make_shared<Gate>();
    worker->postTask([started, release] {
        started->open();
        release->wait();
    });
    started->wait();
    worker->stop();
    worker.reset(); // the running loop is now the only owner
    QVERIFY(!watch.expired());
    release->open();
    QTRY_VERIFY(watch.expired());
}

void tst_NearfieldThread::taskStoppingItsOwnWorker()
{
    auto worker = NearfieldThread::create();
    QVERIFY(worker);
    std::weak_ptr<NearfieldThread> weak = worker;
    std::atomic_int after{0};
    worker->postTask([weak] {
        if (auto self = weak.lock()) {
            self->stop();
            self->waitForEnd(); // must not wait for itself
        }
    });
    worker->postTask([&after] { ++after; });
    worker->waitForEnd();
    QVERIFY(worker->isStopped());
    QCOMPARE(after.load(), 0);
}

void tst_NearfieldThread::startNeedsSharedOwnerAndStartsOnce()
{
    NearfieldThread unowned;
    QVERIFY(!unowned.start());
    unowned.postTask([] {});
    unowned.stop();

    auto worker = std::make_shared<NearfieldThread>();
    QVERIFY(worker->start());
    const std::thread::id id = worker->getThreadId();
    QVERIFY(id != std::thread::id());
    QVERIFY(!worker->start());
    QCOMPARE(worker->getThreadId(), id);
    worker->stop();
    worker->waitForEnd();
    QCOMPARE(worker->getThreadId(), id);
}

void tst_NearfieldThread::refusedThreadYieldsEmptyPointer()
{
    Nearfield::testing::failThreadStarts(1);
    QVERIFY(!NearfieldThread::create());
    auto worker = NearfieldThread::create();
    QVERIFY(worker);
    worker->stop();
}

void tst_NearfieldThread::workerIsNotMainThread()
{
    auto worker = NearfieldThread::create();
    QVERIFY(worker);
    std::atomic_int onMain{-1};
    std::atomic<std::thread::id> ranOn{};
    worker->postTask([&] {
        onMain = Nearfield::isMainThread() ? 1 : 0;
        ranOn = std::this_thread::get_id();
    });
    QTRY_VERIFY(onMain.load() != -1);
    QCOMPARE(onMain.load(), 0);
    QCOMPARE(ranOn.load(), worker->getThreadId());
    QVERIFY(Nearfield::isMainThread());
    worker->stop();
}

void tst_NearfieldThread::carriersDeliverOnMainThreadInOrder()
{
    // Types crossing a queued connection must be known to the meta-type system by the names
    // the signals spell; the manager registers those of the posting signal.
    qRegisterMetaType<ThreadTask>("ThreadTask");
    qRegisterMetaType<std::weak_ptr<QObject>>("std::weak_ptr<QObject>");
    Nearfield::CommonSignalObject signalObject;
    Nearfield::CallBackObject callBack;
    QStringList received;
    connect(&signalObject, &Nearfield::CommonSignalObject::postTask, this,
            [&](std::weak_ptr<QObject> target, ThreadTask task) {
                QVERIFY(Nearfield::isMainThread());
                QVERIFY(target.expired());
                QVERIFY(task);
                task(nullptr);
            });
    connect(&callBack, &Nearfield::CallBackObject::md5Finish, this,
            [&](Nearfield::NearFileInfo info, Nearfield::TransferFileResult result) {
                QVERIFY(Nearfield::isMainThread());
                received << QStringLiteral("md5 %1 %2").arg(info.filePath).arg(int(result));
            });
    connect(&callBack, &Nearfield::CallBackObject::getConfigFileFinish, this,
            [&](QString path, Nearfield::NearFileInfo info, Nearfield::TransferFileResult result) {
                QVERIFY(Nearfield::isMainThread());
                received << QStringLiteral("config %1 %2 %3").arg(path).arg(info.fileLength).arg(int(result));
            });

    auto worker = NearfieldThread::create();
    QVERIFY(worker);
    worker->postTask([&] {
        for (int i = 0; i < 3; ++i)
            Q_EMIT signalObject.postTask(std::weak_ptr<QObject>(),
                                         [&received, i](Nearfield::NearfieldManagerImpl *) {
                                             received << QStringLiteral("task %1").arg(i);
                                         });
        Nearfield::NearFileInfo info;
        info.filePath = QStringLiteral("/a");
        info.fileLength = 42;
        Q_EMIT callBack.md5Finish(info, Nearfield::FileSuccess);
        Q_EMIT callBack.getConfigFileFinish(QStringLiteral("/c"), info, Nearfield::FileConfigParseFailed);
    });
    QTRY_COMPARE(received.size(), 5);
    QCOMPARE(received, QStringList({QStringLiteral("task 0"), QStringLiteral("task 1"), QStringLiteral("task 2"),
                                    QStringLiteral("md5 /a 0"), QStringLiteral("config /c 42 3")}));
    worker->stop();
    worker->waitForEnd();
}

QTEST_GUILESS_MAIN(tst_NearfieldThread)
#include "tst_nearfieldthread.moc"
