#include "RecordingTask.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

using namespace Nearfield;

class tst_Task : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void setTaskId_data();
    void setTaskId();
    void finishReportsItsId();
    void taskTimeRunsFromStartStamp();
};

void tst_Task::setTaskId_data()
{
    QTest::addColumn<qint64>("initial");
    QTest::addColumn<qint64>("next");
    QTest::addColumn<bool>("announced");
    QTest::newRow("new id") << qint64(0) << qint64(77) << true;
    QTest::newRow("same id") << qint64(77) << qint64(77) << false;
    QTest::newRow("changed id") << qint64(77) << qint64(-5) << true;
}

void tst_Task::setTaskId()
{
    QFETCH(qint64, initial);
    QFETCH(qint64, next);
    QFETCH(bool, announced);
    RecordingTask task(initial);
    QSignalSpy changes(&task, &Task::taskIdChange);
    task.setTaskId(next);
    QCOMPARE(task.getTaskId(), next);
    QCOMPARE(changes.size(), announced ? 1 : 0);
    if (announced) {
        QCOMPARE(changes.first().at(0).toLongLong(), initial);
        QCOMPARE(changes.first().at(1).toLongLong(), next);
    }
}

void tst_Task::finishReportsItsId()
{
    RecordingTask task(12);
    QSignalSpy finished(&task, &Task::taskFinish);
    task.finish();
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.first().first().toLongLong(), 12);
}

void tst_Task::taskTimeRunsFromStartStamp()
{
    RecordingTask task(1);
    QCOMPARE(task.getTaskTime(), 0);
    QElapsedTimer bound;
    bound.start();
    task.setStartTime(1000000);
    QTest::qWait(15);
    const qint64 time = task.getTaskTime();
    QVERIFY2(time >= 1000000 + 15 && time <= 1000000 + bound.elapsed(), qPrintable(QString::number(time)));
}

QTEST_GUILESS_MAIN(tst_Task)
#include "tst_task.moc"
