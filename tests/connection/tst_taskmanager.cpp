#include "RecordingTask.h"

#include "nearfield/connection/TaskManager.h"
#include "nearfield/core/CommonSignalObject_p.h"

#include <QtTest>

using namespace Nearfield;

class tst_TaskManager : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void routesReportsToFiledTask();
    void duplicateIdStartsButKeepsFirstFiled();
    void duplicateIdWaitsForItsTurn();
    void finishingTaskIsReleasedAfterItsSignal();
    void finishedTaskIsNotHeldByAPostedCall();
    void taskFinishedByAnAckGoesWhenTheAckReturns();
    void taskIdChange_data();
    void taskIdChange();
    void setTaskIdReKeysFiledTask();
    void unInitQuitsEveryTaskOnce();
    void ackBeforeWriteIgnored();
    void unknownAckFloodReportedOnce();
};

void tst_TaskManager::routesReportsToFiledTask()
{
    CommonSignalObject signalObject;
    TaskManager manager;
    manager.init(&signalObject);
    auto task = std::make_shared<RecordingTask>(5);
    manager.addTask(task);
    QCOMPARE(task->starts, 1);
    QCOMPARE(manager.findTask(5), std::shared_ptr<Task>(task));

    AckInfo ack;
    ack.code = 1;
    Q_EMIT signalObject.sendTaskFinish(5);
    Q_EMIT signalObject.reciveAck(5, ack);
    Q_EMIT signalObject.sendTaskFailed(5);
    manager.onTaskTimeout(5);
    // Reports for ids nobody filed go nowhere.
    Q_EMIT signalObject.reciveAck(6, ack);
    Q_EMIT signalObject.sendTaskFinish(6);
    manager.onTaskTimeout(6);

    QCOMPARE(task->ackCodes, QList<int>{1});
    QCOMPARE(task->sendResults, (QList<bool>{true, false, false}));
}

void tst_TaskManager::duplicateIdStartsButKeepsFirstFiled()
{
    TaskManager manager;
    auto first = std::make_shared<RecordingTask>(7);
    auto second = std::make_shared<RecordingTask>(7);
    manager.addTask(first);
    manager.addTask(second);
    QCOMPARE(first->starts, 1);
    QCOMPARE(second->starts, 1);
    QCOMPARE(manager.findTask(7), std::shared_ptr<Task>(first));

    // Regression: the unfiled duplicate ending must not take the filed task with it.
    second->finish();
    QCOMPARE(manager.findTask(7), std::shared_ptr<Task>(first));
    second->setTaskId(8);
    QCOMPARE(manager.findTask(7), std::shared_ptr<Task>(first));
    QVERIFY(!manager.findTask(8));

    first->finish();
    QVERIFY(!manager.findTask(7));
}

void tst_TaskManager::duplicateIdWaitsForItsTurn()
{
    // A task started under a taken id was held by nobody once started: it died and never
    // reported again (a send stuck at its first status, when two devices share an id seed).
    TaskManager manager;
    CommonSignalObject signalObject;
    manager.init(&signalObject);
    auto first = std::make_shared<RecordingTask>(7);
    manager.addTask(first);
    std::weak_ptr<RecordingTask> second;
    {
        auto task = std::make_shared<RecordingTask>(7);
        second = task;
        manager.addTask(task);
    }
    QCoreApplication::sendPostedEvents();
    QVERIFY(!second.expired());
    Q_EMIT signalObject.sendTaskFinish(7);
    QCOMPARE(first->sendResults, QList<bool>{true});
    QCOMPARE(second.lock()->sendResults, QList<bool>());

    first->finish();
    QCOMPARE(manager.findTask(7), std::shared_ptr<Task>(second.lock()));
    Q_EMIT signalObject.sendTaskFinish(7);
    AckInfo ack;
    Q_EMIT signalObject.reciveAck(7, ack);
    QCOMPARE(second.lock()->sendResults, QList<bool>{true});
    QCOMPARE(second.lock()->ackCodes, QList<int>{0});
    second.lock()->finish();
    QVERIFY(!manager.findTask(7));
    QCoreApplication::sendPostedEvents();
    QVERIFY(second.expired());

    // A peer reusing one id does not grow the registry: past the bound, nothing is kept.
    auto holder = std::make_shared<RecordingTask>(9);
    manager.addTask(holder);
    auto firstWaiting = std::make_shared<RecordingTask>(9);
    manager.addTask(firstWaiting);
    QList<std::weak_ptr<RecordingTask>> flood;
    for (int i = 0; i < TaskManager::kMaxWaiting + 5; ++i) {
        auto task = std::make_shared<RecordingTask>(9);
        flood.append(task);
        manager.addTask(task);
    }
    QCoreApplication::sendPostedEvents();
    int alive = 0;
    for (const std::weak_ptr<RecordingTask> &task : flood)
        alive += task.expired() ? 0 : 1;
    QCOMPARE(alive, TaskManager::kMaxWaiting - 1);
    // unInit quits the waiting ones too.
    manager.unInit();
    QCOMPARE(holder->quits, 1);
    QCOMPARE(firstWaiting->quits, 1);
}

void tst_TaskManager::finishingTaskIsReleasedAfterItsSignal()
{
    // Guards against the registry destroying a task in the middle of its own taskFinish.
    TaskManager manager;
    std::weak_ptr<RecordingTask> watch;
    bool aliveAfterRegistry = false;
    {
        auto task = std::make_shared<RecordingTask>(3);
        watch = task;
        manager.addTask(task);
        // Connected after the registry, so it runs once the registry has dropped the task.
        QObject::connect(task.get(), &Task::taskFinish, &manager,
                         [&] { aliveAfterRegistry = !watch.expired() && !manager.findTask(3); });
        RecordingTask *raw = task.get();
        QTimer::singleShot(0, raw, [raw] { raw->finish(); });
    }
    QTRY_VERIFY(watch.expired());
    QVERIFY(aliveAfterRegistry);
}

void tst_TaskManager::finishedTaskIsNotHeldByAPostedCall()
{
    // Regression: the posted release held the task, and Qt destroys posted calls left at the
    // application's end under its queue lock, where the task's last release posts deleteLaters
    // of its own: the example host hung at exit.
    std::weak_ptr<RecordingTask> watch;
    {
        TaskManager manager;
        {
            auto task = std::make_shared<RecordingTask>(4);
            watch = task;
            manager.addTask(task);
            task->finish();
        }
        QVERIFY(!manager.findTask(4));
        // As the application's teardown does: the posted calls go without running.
        QCoreApplication::removePostedEvents(&manager);
        QVERIFY(!watch.expired());
    }
    QVERIFY(watch.expired());
}

void tst_TaskManager::taskFinishedByAnAckGoesWhenTheAckReturns()
{
    // A finished task used to wait for a queued release even when the call that finished it
    // held it: an event and a pass of the loop per message.
    TaskManager manager;
    std::weak_ptr<RecordingTask> watch;
    bool aliveInItsSignal = false;
    {
        auto task = std::make_shared<RecordingTask>(4);
        task->finishOnAck = true;
        watch = task;
        manager.addTask(task);
        QObject::connect(task.get(), &Task::taskFinish, &manager,
                         [&] { aliveInItsSignal = !watch.expired() && !manager.findTask(4); });
    }
    AckInfo ack;
    ack.code = 0;
    // Only a written package can be acknowledged.
    manager.onSendTaskFinish(4);
    manager.onReciveAck(4, ack);
    QVERIFY(aliveInItsSignal);
    QVERIFY(watch.expired());
}

void tst_TaskManager::taskIdChange_data()
{
    QTest::addColumn<qint64>("oldId");
    QTest::addColumn<qint64>("newId");
    QTest::addColumn<qint64>("idOfFirst"); // where the task filed under 1 is found afterwards
    QTest::addColumn<qint64>("idOfSecond"); // where the task filed under 2 is found afterwards
    QTest::newRow("same id") << qint64(1) << qint64(1) << qint64(1) << qint64(2);
    QTest::newRow("moved to a free id") << qint64(1) << qint64(3) << qint64(3) << qint64(2);
    QTest::newRow("new id taken") << qint64(1) << qint64(2) << qint64(1) << qint64(2);
    QTest::newRow("old id not filed") << qint64(9) << qint64(3) << qint64(1) << qint64(2);
}

void tst_TaskManager::taskIdChange()
{
    QFETCH(qint64, oldId);
    QFETCH(qint64, newId);
    QFETCH(qint64, idOfFirst);
    QFETCH(qint64, idOfSecond);
    TaskManager manager;
    auto first = std::make_shared<RecordingTask>(1);
    auto second = std::make_shared<RecordingTask>(2);
    manager.addTask(first);
    manager.addTask(second);

    manager.onTaskIdChange(oldId, newId);
    QCOMPARE(manager.findTask(idOfFirst), std::shared_ptr<Task>(first));
    QCOMPARE(manager.findTask(idOfSecond), std::shared_ptr<Task>(second));
    const QList<qint64> ids{1, 2, 3, 9};
    for (qint64 id : ids) {
        if (id != idOfFirst && id != idOfSecond)
            QVERIFY2(!manager.findTask(id), qPrintable(QString::number(id)));
    }
}

void tst_TaskManager::setTaskIdReKeysFiledTask()
{
    CommonSignalObject signalObject;
    TaskManager manager;
    manager.init(&signalObject);
    auto task = std::make_shared<RecordingTask>(4);
    manager.addTask(task);
    task->setTaskId(40);
    QVERIFY(!manager.findTask(4));
    QCOMPARE(manager.findTask(40), std::shared_ptr<Task>(task));
    Q_EMIT signalObject.sendTaskFinish(40);
    QCOMPARE(task->sendResults, QList<bool>{true});
    task->finish();
    QVERIFY(!manager.findTask(40));
}

void tst_TaskManager::unInitQuitsEveryTaskOnce()
{
    TaskManager manager;
    QList<std::shared_ptr<RecordingTask>> tasks;
    for (qint64 id : {1, 2, 3}) {
        tasks.append(std::make_shared<RecordingTask>(id));
        manager.addTask(tasks.last());
    }
    tasks[1]->finishOnQuit = true; // ends inside quit, while the registry is being emptied

    manager.unInit();
    manager.unInit();
    for (const auto &task : tasks) {
        QCOMPARE(task->quits, 1);
        QVERIFY(!manager.findTask(task->getTaskId()));
    }
}

void tst_TaskManager::ackBeforeWriteIgnored()
{
    // Ids travel in clear: a peer that guesses one must not make the host report a message
    // acknowledged that it has not written yet.
    CommonSignalObject signalObject;
    TaskManager manager;
    manager.init(&signalObject);
    auto task = std::make_shared<RecordingTask>(7);
    manager.addTask(task);
    AckInfo ack;
    ack.code = 0;
    Q_EMIT signalObject.reciveAck(7, ack);
    QVERIFY(task->ackCodes.isEmpty());

    Q_EMIT signalObject.sendTaskFinish(7);
    Q_EMIT signalObject.reciveAck(7, ack);
    QCOMPARE(task->ackCodes, QList<int>{0});

    // Written under its old id, acknowledged under its new one.
    auto renamed = std::make_shared<RecordingTask>(8);
    manager.addTask(renamed);
    Q_EMIT signalObject.sendTaskFinish(8);
    renamed->setTaskId(9);
    Q_EMIT signalObject.reciveAck(9, ack);
    QCOMPARE(renamed->ackCodes, QList<int>{0});
}

void tst_TaskManager::unknownAckFloodReportedOnce()
{
    CommonSignalObject signalObject;
    TaskManager manager;
    manager.init(&signalObject);
    QSignalSpy flood(&manager, &TaskManager::tooManyUnknownAcks);
    AckInfo ack;
    for (int i = 0; i < TaskManager::kMaxUnknownAcks; ++i)
        Q_EMIT signalObject.reciveAck(1000 + i, ack);
    QCOMPARE(flood.count(), 0);
    for (int i = 0; i < 100; ++i)
        Q_EMIT signalObject.reciveAck(5000 + i, ack);
    QCOMPARE(flood.count(), 1);
}

QTEST_GUILESS_MAIN(tst_TaskManager)
#include "tst_taskmanager.moc"
