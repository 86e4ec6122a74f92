#include "FakeSendParts.h"
#include "RecordingTask.h"

#include "nearfield/connection/AdaptDataPackage.h"
#include "nearfield/connection/NearfieldPackage.h"
#include "nearfield/connection/NearfieldProtocol.h"
#include "nearfield/connection/SendOrderQueue.h"
#include "nearfield/connection/TaskManager.h"
#include "nearfield/core/CodeTables_p.h"
#include "nearfield/core/CommonSignalObject_p.h"
#include "nearfield/core/NearfieldThread_p.h"

#include <QPointer>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <climits>

using namespace Nearfield;

namespace {

using IdList = QList<qint64>;

// Needs a key by default. An empty cancel flag makes a package that nobody can cancel.
std::shared_ptr<NearfieldPackage> makePackage(qint64 taskId, bool needAuth = true,
                                              std::shared_ptr<CancelFlag> cancel = {})
{
    auto package = std::make_shared<NearfieldPackage>();
    package->setTaskId(taskId);
    package->setHeaderType(ProtocolType::Common);
    package->setNeedAuth(needAuth);
    package->setCancelFlag(cancel);
    return package;
}

// A package whose body takes bodyBytes in all (its 8-byte header with it).
std::shared_ptr<NearfieldPackage> makeBodyPackage(qint64 taskId, qint64 bodyBytes)
{
    auto body = std::make_shared<AdaptDataPackage>();
    body->setData(QByteArray(int(bodyBytes - body->headerSize()), 'b'));
    auto package = makePackage(taskId);
    package->setAdaptPackage(body);
    return package;
}

qint32 orderOf(SendPriority priority)
{
    // The queue sorts by order, not by priority, so the cases go through the same conversion
    // function instead of writing orders down.
    return priorityToOrder(qint32(priority));
}

// One queue on a real send thread, with a fake send controller and packer.
struct QueueFixture
{
    explicit QueueFixture(bool authorised = true, bool withSender = true)
    {
        auto fakePacker = std::make_unique<FakePacker>();
        // Remembered before ownership moves into the queue, so that a case can still steer the
        // packer. The pointer is good for as long as the queue lives.
        packer = fakePacker.get();
        thread = NearfieldThread::create();
        // Without a sender the queue gets an empty controller pointer, which is the case where
        // nothing can be sent.
        queue = SendOrderQueue::create(withSender ? sender : std::shared_ptr<FakeSendController>(), thread,
                                       std::move(fakePacker));
        if (authorised)
            queue->resume(TokenInfo());
    }
    ~QueueFixture()
    {
        // The order matters: destroying the queue is what stops the send thread, and waitForEnd
        // would otherwise wait for a thread that is still running.
        release(queue);
        thread->waitForEnd();
    }

    // Lets go of the queue and runs its deletion, which the event loop does.
    static void release(std::shared_ptr<SendOrderQueue> &queue)
    {
        queue.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Puts one package on its way and waits until its frame has reached the controller.
    bool putInFlight(qint64 taskId)
    {
        // Counted before the push, so a frame that arrives quickly is not overlooked. Unless the
        // controller finishes by itself, the package then stays in flight and holds the later ones
        // in the queue.
        const int before = sender->sent.size();
        queue->push(orderOf(SendPriority::Request), makePackage(taskId));
        return QTest::qWaitFor([&] { return sender->sent.size() > before; }, 5000);
    }

    std::shared_ptr<FakeSendController> sender = std::make_shared<FakeSendController>();
    FakePacker *packer = nullptr;
    std::shared_ptr<NearfieldThread> thread;
    std::shared_ptr<SendOrderQueue> queue;
};

} // namespace

class tst_SendOrderQueue : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { qRegisterMetaType<qlonglong>("qlonglong"); }
    void order_data();
    void order();
    void smallBodiesPackOnMainThread_data();
    void smallBodiesPackOnMainThread();
    void framesWrittenAtOnceLeaveInOrderUnnested();
    void cancelledWhileQueuedIsSkippedUnpacked();
    void cancelledAtSendStepIsDropped();
    void firstAuthPackageSuspendsOnceAndWaits();
    void lapsedKeyHandsBackAndSuspendsOnce_data();
    void lapsedKeyHandsBackAndSuspendsOnce();
    void immediateNeedingKeyIsDroppedAndTold();
    void unsentPackageTellsItsTask_data();
    void unsentPackageTellsItsTask();
    void destroyingStopsSendThread();
    void lastReferenceOnSendThreadDeletesOnMainThread();
    void waitingBytesOverCapAreReported();
    void ownPackagesWaitForRoom_data();
    void ownPackagesWaitForRoom();
    void fewAnswersWaitForAKey();
    void packageReleasedOnMainThread_data();
    void packageReleasedOnMainThread();
};

void tst_SendOrderQueue::order_data()
{
    QTest::addColumn<bool>("onMainThread");
    QTest::addColumn<QList<int>>("priorities");
    QTest::addColumn<IdList>("expected");
    // Packed on the send thread, and packed on the main thread whenever nothing is in flight:
    // the order is the same.
    for (const bool onMainThread : {false, true}) {
        const char *where = onMainThread ? "main thread" : "send thread";
        // Task ids are 2, 3, ... in push order; task 1 is in flight while they are queued.
        QTest::addRow("%s: blocks, request, ack go out ack, request, blocks", where)
            << onMainThread << QList<int>{3, 3, 2, 1} << IdList{1, 5, 4, 2, 3};
        QTest::addRow("%s: first in, first out within one order", where)
            << onMainThread << QList<int>{2, 2, 2} << IdList{1, 2, 3, 4};
        // Immediate passes the package in flight; an unknown priority sorts at order 0.
        QTest::addRow("%s: every order", where)
            << onMainThread << QList<int>{3, 2, 1, 0, -1, 7} << IdList{1, 6, 5, 7, 4, 3, 2};
        QTest::addRow("%s: control overtakes queued blocks", where)
            << onMainThread << QList<int>{3, 3, 0} << IdList{1, 4, 2, 3};
    }
}

void tst_SendOrderQueue::order()
{
    QFETCH(bool, onMainThread);
    QFETCH(QList<int>, priorities);
    QFETCH(IdList, expected);
    QueueFixture f;
    if (onMainThread)
        f.queue->setInlinePackBodyBytes(SendOrderQueue::kInlinePackBodyBytes);
    QVERIFY(f.putInFlight(1));

    qint64 taskId = 2;
    for (int priority : priorities)
        f.queue->push(orderOf(SendPriority(priority)), makePackage(taskId++));
    f.sender->autoFinish = true;
    f.sender->finish(1);
    QTRY_COMPARE(f.sender->sent, expected);
    QCOMPARE(f.sender->frames.first(), QByteArray("1"));
}

void tst_SendOrderQueue::smallBodiesPackOnMainThread_data()
{
    // ahead: nothing; "written": task 1 written, its finish still to come (the send thread is
    // idle); "waiting": task 1 taken to be packed on the main thread, not yet packed.
    QTest::addColumn<QString>("ahead");
    QTest::addColumn<qint64>("bodyBytes");
    QTest::addColumn<bool>("onMainThread");
    QTest::addColumn<IdList>("sent");
    const qint64 limit = SendOrderQueue::kInlinePackBodyBytes;
    QTest::newRow("no body") << "" << qint64(0) << true << IdList{2};
    QTest::newRow("body at the limit") << "" << limit << true << IdList{2};
    QTest::newRow("body past the limit") << "" << limit + 1 << false << IdList{2};
    QTest::newRow("a block's body") << "" << Sizes::FileBlockBytes << false << IdList{2};
    // Immediate packages pass the one in flight.
    QTest::newRow("immediate behind one written") << "written" << qint64(0) << false << IdList{1, 2};
    // The main thread holds the packer until its package is packed: never both threads at once.
    QTest::newRow("immediate block behind one waiting") << "waiting" << Sizes::FileBlockBytes << true << IdList{2, 1};
}

void tst_SendOrderQueue::smallBodiesPackOnMainThread()
{
    QFETCH(QString, ahead);
    QFETCH(qint64, bodyBytes);
    QFETCH(bool, onMainThread);
    QFETCH(IdList, sent);
    QueueFixture f;
    f.queue->setInlinePackBodyBytes(SendOrderQueue::kInlinePackBodyBytes);
    const auto package = bodyBytes > 0 ? makeBodyPackage(2, bodyBytes) : makePackage(2);
    if (ahead == QLatin1String("written"))
        QVERIFY(f.putInFlight(1));
    if (ahead == QLatin1String("waiting"))
        f.queue->push(orderOf(SendPriority::Request), makePackage(1));
    f.queue->push(ahead.isEmpty() ? orderOf(SendPriority::Request) : INT_MIN, package);
    QTRY_COMPARE(f.sender->sent, sent);
    const QList<qint64> packed = f.packer->packedIds();
    const QList<QThread *> threads = f.packer->packedThreads();
    QCOMPARE(threads.at(packed.indexOf(2)) == QThread::currentThread(), onMainThread);
    // Written once, and in flight until the controller says so.
    QTest::qWait(10);
    QCOMPARE(f.sender->sent, sent);
}

void tst_SendOrderQueue::framesWrittenAtOnceLeaveInOrderUnnested()
{
    // A socket that takes a frame whole finishes it from inside the write: the next package,
    // and the answer a task queues when it learns its package left, go from the queue's loop,
    // in order, never from a send nested in another nor from inside the push that queued them.
    QueueFixture f;
    f.queue->setInlinePackBodyBytes(SendOrderQueue::kInlinePackBodyBytes);
    f.sender->writeAtOnce = true;
    f.queue->push(orderOf(SendPriority::Request), makePackage(0));
    // Not from inside the push: its task learns of the write after it queued the package.
    QVERIFY(f.sender->sent.isEmpty());
    QTRY_COMPARE(f.sender->sent, IdList{0});
    f.sender->writeAtOnce = false;
    QVERIFY(f.putInFlight(1));
    IdList expected{0, 1};
    for (qint64 id = 100; id < 160; ++id)
        f.queue->push(orderOf(SendPriority::Block), makePackage(id));
    for (qint64 id = 10; id < 15; ++id)
        f.queue->push(orderOf(SendPriority::Request), makePackage(id));
    for (qint64 id = 10; id < 15; ++id)
        expected << id;
    // Once block 100 is written its task answers; the answer passes the blocks still queued.
    bool answered = false;
    QObject::connect(f.sender.get(), &FakeSendController::sendTaskDataFinish, f.queue.get(), [&](qlonglong taskId) {
        if (taskId == 100 && !answered) {
            answered = true;
            f.queue->push(orderOf(SendPriority::Reply), makePackage(7));
        }
    });
    expected << 100 << 7;
    for (qint64 id = 101; id < 160; ++id)
        expected << id;

    f.sender->writeAtOnce = true;
    f.sender->finish(1);
    // Packed and written from the event loop, as a frame from the send thread would be.
    QCOMPARE(f.sender->sent, (IdList{0, 1}));
    QTRY_COMPARE(f.sender->sent, expected);
    QCOMPARE(f.sender->maxDepth, 1);
    QCOMPARE(f.queue->queuedBytes(), qint64(0));
}

void tst_SendOrderQueue::cancelledWhileQueuedIsSkippedUnpacked()
{
    QueueFixture f;
    QSignalSpy dropped(f.queue.get(), &SendOrderQueue::packageDropped);
    QVERIFY(f.putInFlight(1));
    auto cancel = std::make_shared<CancelFlag>();
    f.queue->push(orderOf(SendPriority::Block), makePackage(2));
    f.queue->push(orderOf(SendPriority::Block), makePackage(3, true, cancel));
    f.queue->push(orderOf(SendPriority::Block), makePackage(4));
    // Set after the push, so the flag has to be looked at when the package is taken out of the
    // queue.
    cancel->set();

    f.sender->autoFinish = true;
    f.sender->finish(1);
    QTRY_COMPARE(f.sender->sent, (IdList{1, 2, 4}));
    // Skipping comes before packing, so no work is spent on it, and the drop signal is how its
    // owner hears of it.
    QVERIFY(!f.packer->packedIds().contains(3));
    QCOMPARE(dropped.size(), 1);
    QCOMPARE(dropped.first().first().toLongLong(), 3);
}

void tst_SendOrderQueue::cancelledAtSendStepIsDropped()
{
    QueueFixture f;
    QSignalSpy dropped(f.queue.get(), &SendOrderQueue::packageDropped);
    // Hold the send thread so the package is cancelled after it left the queue.
    QSemaphore gate;
    // Blocks the send thread first, so the send step of the package waits behind this task.
    // Nothing is in flight, so the push takes the package out of the queue at once, and the cancel
    // falls between the two steps.
    f.thread->postTask([&gate] { gate.acquire(); });
    auto cancel = std::make_shared<CancelFlag>();
    f.queue->push(orderOf(SendPriority::Request), makePackage(2, true, cancel));
    cancel->set();
    gate.release();

    QTRY_COMPARE(dropped.size(), 1);
    QCOMPARE(dropped.first().first().toLongLong(), 2);
    QVERIFY(f.packer->packedIds().isEmpty());
    // Not left in flight: the next package leaves.
    QVERIFY(f.putInFlight(3));
    QCOMPARE(f.sender->sent, IdList{3});
}

void tst_SendOrderQueue::firstAuthPackageSuspendsOnceAndWaits()
{
    // Starts without a key, so the first package that needs one has to ask for it.
    QueueFixture f(false);
    QSignalSpy suspended(f.queue.get(), &SendOrderQueue::suspend);
    f.queue->push(orderOf(SendPriority::Request), makePackage(10));
    // Checked with no wait in between: suspend is emitted inside push.
    QCOMPARE(suspended.size(), 1);
    QCOMPARE(f.queue->getAuthState(), int(SendOrderQueue::AuthSuspended));
    f.queue->push(orderOf(SendPriority::Request), makePackage(11));
    f.queue->push(orderOf(SendPriority::Request), makePackage(12));
    f.sender->autoFinish = true;
    // Needs no key, so it overtakes the three packages that wait for one.
    f.queue->push(orderOf(SendPriority::Control), makePackage(20, false)); // a ping
    QTRY_COMPARE(f.sender->sent, IdList{20});
    QCOMPARE(suspended.size(), 1);
    QVERIFY(!f.packer->packedIds().contains(10));

    f.queue->resume(TokenInfo());
    // The waiting packages leave in the order they were pushed, and the two later ones asked for
    // no further suspension.
    QTRY_COMPARE(f.sender->sent, (IdList{20, 10, 11, 12}));
    QCOMPARE(suspended.size(), 1);
    QCOMPARE(f.packer->keys, 1);
}

void tst_SendOrderQueue::lapsedKeyHandsBackAndSuspendsOnce_data()
{
    QTest::addColumn<bool>("onMainThread");
    QTest::newRow("packed on the send thread") << false;
    QTest::newRow("packed on the main thread") << true;
}

void tst_SendOrderQueue::lapsedKeyHandsBackAndSuspendsOnce()
{
    QFETCH(bool, onMainThread);
    QueueFixture f;
    if (onMainThread)
        f.queue->setInlinePackBodyBytes(SendOrderQueue::kInlinePackBodyBytes);
    QSignalSpy suspended(f.queue.get(), &SendOrderQueue::suspend);
    QSignalSpy dropped(f.queue.get(), &SendOrderQueue::packageDropped);
    QVERIFY(f.putInFlight(1));
    f.queue->push(orderOf(SendPriority::Request), makePackage(2));
    f.queue->push(orderOf(SendPriority::Request), makePackage(3));
    f.packer->valid = false;
    f.sender->finish(1);
    QTRY_COMPARE(suspended.size(), 1);
    f.queue->push(orderOf(SendPriority::Request), makePackage(4));
    QTest::qWait(20);
    QCOMPARE(suspended.size(), 1);
    QCOMPARE(f.sender->sent, IdList{1});

    f.sender->autoFinish = true;
    f.queue->resume(TokenInfo());
    // The handed-back package returned to the front of its order.
    QTRY_COMPARE(f.sender->sent, (IdList{1, 2, 3, 4}));
    QCOMPARE(dropped.size(), 0);
}

void tst_SendOrderQueue::immediateNeedingKeyIsDroppedAndTold()
{
    QueueFixture f;
    QSignalSpy suspended(f.queue.get(), &SendOrderQueue::suspend);
    QSignalSpy dropped(f.queue.get(), &SendOrderQueue::packageDropped);
    f.packer->valid = false;
    // INT_MIN is the lowest order there is, so nothing sorts ahead of it. Such a package is not
    // put back to wait for a key: its task is told at once, and the request for a new key still
    // goes out.
    f.queue->push(INT_MIN, makePackage(5));
    QTRY_COMPARE(dropped.size(), 1);
    QCOMPARE(dropped.first().first().toLongLong(), 5);
    QCOMPARE(suspended.size(), 1);
}

// first and second list what tasks 2 and 3 are told. A single false means one failure report, so
// silence and a repeated report both fail the row.
void tst_SendOrderQueue::unsentPackageTellsItsTask_data()
{
    QTest::addColumn<QString>("fate");
    QTest::addColumn<QList<bool>>("first");
    QTest::addColumn<QList<bool>>("second");
    QTest::addColumn<IdList>("sent");
    QTest::newRow("pack failure") << "packFails" << QList<bool>{false} << QList<bool>{true} << IdList{3};
    // Task 2 counts as sent here, because its frame reached the controller before the write
    // failed.
    QTest::newRow("write failure") << "writeFails" << QList<bool>{false} << QList<bool>{true} << IdList{2, 3};
    QTest::newRow("cancelled") << "cancelled" << QList<bool>{false} << QList<bool>{true} << IdList{3};
    // Nothing can take a frame, so both tasks fail and none is sent.
    QTest::newRow("no sender") << "noSender" << QList<bool>{false} << QList<bool>{false} << IdList{};
    QTest::newRow("send thread stopped") << "threadStopped" << QList<bool>{false} << QList<bool>{false} << IdList{};
}

void tst_SendOrderQueue::unsentPackageTellsItsTask()
{
    QFETCH(QString, fate);
    QFETCH(QList<bool>, first);
    QFETCH(QList<bool>, second);
    QFETCH(IdList, sent);

    QueueFixture f(true, fate != QLatin1String("noSender"));
    // Wired as the channel wires them: drops and write results reach the registry's tasks.
    CommonSignalObject signalObject;
    TaskManager tasks;
    tasks.init(&signalObject);
    // A drop in the queue and a failed write in the controller end in the same signal, so a task
    // cannot tell them apart.
    QObject::connect(f.queue.get(), &SendOrderQueue::packageDropped, &signalObject, &CommonSignalObject::sendTaskFailed);
    QObject::connect(f.sender.get(), &FakeSendController::sendTaskDataFinish, &signalObject,
                     &CommonSignalObject::sendTaskFinish);
    QObject::connect(f.sender.get(), &FakeSendController::sendTaskDataFailed, &signalObject,
                     &CommonSignalObject::sendTaskFailed);
    auto task2 = std::make_shared<RecordingTask>(2);
    auto task3 = std::make_shared<RecordingTask>(3);
    tasks.addTask(task2);
    tasks.addTask(task3);

    auto cancel = std::make_shared<CancelFlag>();
    if (fate == QLatin1String("packFails"))
        f.packer->failFor(2);
    if (fate == QLatin1String("cancelled"))
        cancel->set();
    if (fate == QLatin1String("threadStopped"))
        f.thread->stop();
    // This fate needs its own path, since a write can fail only once the frame is with the
    // controller. Task 3 is queued meanwhile, and autoFinish is set before the failure lets it
    // out.
    if (fate == QLatin1String("writeFails")) {
        QVERIFY(f.putInFlight(2));
        f.queue->push(orderOf(SendPriority::Request), makePackage(3));
        f.sender->autoFinish = true;
        f.sender->fail(2);
    } else {
        f.sender->autoFinish = true;
        f.queue->push(orderOf(SendPriority::Request), makePackage(2, true, cancel));
        f.queue->push(orderOf(SendPriority::Request), makePackage(3));
    }

    // Task 3 comes last, so once it has its result, task 2 must have its own and can be compared
    // without waiting.
    QTRY_COMPARE(task3->sendResults, second);
    QCOMPARE(task2->sendResults, first);
    QCOMPARE(f.sender->sent, sent);
}

void tst_SendOrderQueue::destroyingStopsSendThread()
{
    auto thread = NearfieldThread::create();
    // Built without the fixture, so the test can let go of the queue at a chosen moment. It keeps
    // its own reference to the thread to ask about it afterwards.
    auto queue = SendOrderQueue::create(std::make_shared<FakeSendController>(), thread, std::make_unique<FakePacker>());
    QueueFixture::release(queue);
    QVERIFY(thread->isStopped());
    thread->waitForEnd();
}

void tst_SendOrderQueue::lastReferenceOnSendThreadDeletesOnMainThread()
{
    // Guards against the queue, a main-thread object, being destroyed on its send thread.
    QueueFixture f;
    // Set before the push, so the send step is sure to stop inside pack and keep its reference to
    // the queue.
    f.packer->holdPacking = true;
    QThread *destroyedOn = nullptr;
    QPointer<SendOrderQueue> watch(f.queue.get());
    // Without a context object the lambda runs directly in the thread that destroys the queue,
    // which is the thread the case wants to know.
    QObject::connect(f.queue.get(), &QObject::destroyed, [&destroyedOn] { destroyedOn = QThread::currentThread(); });
    f.queue->push(orderOf(SendPriority::Request), makePackage(2));
    // The send step now holds the queue inside pack; let go of it here first.
    QTRY_VERIFY(f.packer->inPack.load());
    // The test's reference goes while the send step still has one, so the last reference is
    // dropped on the send thread.
    f.queue.reset();
    f.packer->packGate.release();
    // The wait runs the main event loop, which has to carry out the deletion; the pointer becomes
    // null when that has happened.
    QTRY_VERIFY(watch.isNull());
    QCOMPARE(destroyedOn, QThread::currentThread());
    QVERIFY(f.thread->isStopped());
}

void tst_SendOrderQueue::waitingBytesOverCapAreReported()
{
    // Task 1 is in flight and never finishes: the answers behind it wait, and they alone take
    // the queue over its cap.
    QueueFixture fixture;
    const qint64 perPackage = SendOrderQueue::kPackageOverhead + PackageHeaderLength;
    fixture.queue->setCapBytes(3 * perPackage);
    QSignalSpy overCap(fixture.queue.get(), &SendOrderQueue::overCap);
    QVERIFY(fixture.putInFlight(1));
    for (qint64 id = 2; id <= 4; ++id)
        fixture.queue->push(orderOf(SendPriority::Reply), makePackage(id));
    QCOMPARE(fixture.queue->queuedBytes(), 3 * perPackage);
    QCOMPARE(overCap.count(), 0);
    fixture.queue->push(orderOf(SendPriority::Reply), makePackage(5));
    fixture.queue->push(orderOf(SendPriority::Reply), makePackage(6));
    QCOMPARE(overCap.count(), 1);
    QCOMPARE(overCap.at(0).at(0).toBool(), true);
    QVERIFY(fixture.queue->isOverCap());

    // The frames leave one by one; the queue is back under its cap after two.
    for (int written = 0; written < 2; ++written) {
        const int before = fixture.sender->sent.size();
        Q_EMIT fixture.sender->sendTaskDataFinish(fixture.sender->sent.last());
        QTRY_VERIFY(fixture.sender->sent.size() > before);
    }
    QCOMPARE(overCap.count(), 2);
    QCOMPARE(overCap.at(1).at(0).toBool(), false);
    QCOMPARE(fixture.queue->queuedBytes(), 3 * perPackage);
}

void tst_SendOrderQueue::ownPackagesWaitForRoom_data()
{
    QTest::addColumn<int>("priority");
    QTest::newRow("requests") << int(SendPriority::Request);
    QTest::newRow("blocks") << int(SendPriority::Block);
}

void tst_SendOrderQueue::ownPackagesWaitForRoom()
{
    // The host's own packages count against the cap too, but wait in order outside the queue
    // once it is three quarters full: they never take it over the cap on their own, so they
    // never stop the peer being read, and answers still find room.
    QFETCH(int, priority);
    QueueFixture fixture;
    const qint64 perPackage = SendOrderQueue::kPackageOverhead + PackageHeaderLength;
    fixture.queue->setCapBytes(4 * perPackage);
    QSignalSpy overCap(fixture.queue.get(), &SendOrderQueue::overCap);
    QSignalSpy room(fixture.queue.get(), &SendOrderQueue::roomAvailable);
    QVERIFY(fixture.putInFlight(1));
    const qint32 order = orderOf(SendPriority(priority));
    for (qint64 id = 10; id < 20; ++id)
        fixture.queue->push(order, makePackage(id));
    QCOMPARE(fixture.queue->queuedBytes(), 3 * perPackage);
    QCOMPARE(fixture.queue->heldCount(), 7);
    QVERIFY(!fixture.queue->hasRoom());
    QCOMPARE(overCap.count(), 0);
    // An answer goes in whatever the host's packages hold.
    fixture.queue->push(orderOf(SendPriority::Reply), makePackage(2));
    QCOMPARE(fixture.queue->queuedBytes(), 4 * perPackage);
    QCOMPARE(overCap.count(), 0);
    fixture.queue->wantRoom();

    // Everything leaves, the answer first and the host's packages in the order they came.
    IdList expected{1, 2};
    for (qint64 id = 10; id < 20; ++id)
        expected.append(id);
    while (fixture.sender->sent.size() < expected.size()) {
        const int before = fixture.sender->sent.size();
        Q_EMIT fixture.sender->sendTaskDataFinish(fixture.sender->sent.last());
        QVERIFY(QTest::qWaitFor([&] { return fixture.sender->sent.size() > before; }, 5000));
        QVERIFY(fixture.queue->queuedBytes() <= 4 * perPackage);
    }
    QCOMPARE(fixture.sender->sent, expected);
    QCOMPARE(fixture.queue->heldCount(), 0);
    QCOMPARE(overCap.count(), 0);
    QCOMPARE(room.count(), 1);
}

void tst_SendOrderQueue::fewAnswersWaitForAKey()
{
    // Without a key, answers past the few allowed are dropped and told; requests still wait.
    QueueFixture fixture(false);
    QSignalSpy dropped(fixture.queue.get(), &SendOrderQueue::packageDropped);
    const int answers = SendOrderQueue::kMaxRepliesBeforeAuth + 3;
    for (int id = 1; id <= answers; ++id)
        fixture.queue->push(orderOf(SendPriority::Reply), makePackage(id));
    fixture.queue->push(orderOf(SendPriority::Request), makePackage(100));
    QCOMPARE(dropped.count(), 3);
    QCOMPARE(dropped.at(0).at(0).toLongLong(), qint64(SendOrderQueue::kMaxRepliesBeforeAuth + 1));
    // An answer that needs no key is never held back.
    fixture.queue->push(orderOf(SendPriority::Reply), makePackage(200, false));
    QCOMPARE(dropped.count(), 3);

    fixture.queue->resume(TokenInfo());
    fixture.queue->push(orderOf(SendPriority::Reply), makePackage(300));
    QCOMPARE(dropped.count(), 3);
    // The send step holds the queue while it runs: let it reach the controller before the end.
    QTRY_VERIFY(!fixture.sender->sent.isEmpty());
}

void tst_SendOrderQueue::packageReleasedOnMainThread_data()
{
    QTest::addColumn<bool>("written");
    QTest::newRow("written") << true;
    QTest::newRow("write failed") << false;
}

void tst_SendOrderQueue::packageReleasedOnMainThread()
{
    // A package used to be let go on the send thread once packed: its pool, which serves the
    // main thread, then took it back through a queued event, a wake-up of the main thread.
    QFETCH(bool, written);
    QueueFixture f;
    QThread *releasedOn = nullptr;
    bool released = false;
    // The deleter runs wherever the last reference is dropped, so it can record both the moment
    // and the thread.
    std::shared_ptr<NearfieldPackage> package(new NearfieldPackage(), [&](NearfieldPackage *doomed) {
        releasedOn = QThread::currentThread();
        released = true;
        delete doomed;
    });
    package->setTaskId(7);
    package->setHeaderType(ProtocolType::Common);
    // The test gives up its own reference right after the push, so what keeps the package alive
    // from then on is the queue's side.
    f.queue->push(orderOf(SendPriority::Request), package);
    package.reset();
    QTRY_COMPARE(f.sender->sent, IdList{7});
    // Packed and handed on: in flight until the frame is written or refused.
    QVERIFY(!released);
    if (written)
        f.sender->finish(7);
    else
        f.sender->fail(7);
    // No event loop runs between the result and this check, so the package has to be let go within
    // the finish or fail call itself.
    QVERIFY(released);
    QCOMPARE(releasedOn, QThread::currentThread());
}

QTEST_GUILESS_MAIN(tst_SendOrderQueue)
#include "tst_sendorderqueue.moc"
