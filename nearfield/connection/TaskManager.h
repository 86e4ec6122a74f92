#pragma once

#include "nearfield/core/AckInfo_p.h"
#include "nearfield/core/TransferSizes_p.h"

#include <QMap>
#include <QObject>
#include <QSet>
#include <QVector>

#include <memory>
#include <vector>

namespace Nearfield {

class CommonSignalObject;
class Task;

// A channel's registry of running tasks by id: starts them, routes acknowledgements and
// send results to them, and forgets them when they finish. Main thread only.
class TaskManager : public QObject
{
    Q_OBJECT
public:
    explicit TaskManager(QObject *parent = nullptr);
    ~TaskManager() override;

    // Listens to the channel's reciveAck, sendTaskFinish and sendTaskFailed.
    void init(CommonSignalObject *signalObject);
    // Starts the task. A task whose id another filed task holds is kept aside and filed once
    // that id comes free; reports for the id go to the filed task meanwhile.
    void addTask(const std::shared_ptr<Task> &task);
    std::shared_ptr<Task> findTask(qint64 taskId) const;
    // Filed tasks: messages and files still under way, paused ones included.
    int taskCount() const { return m_tasks.size(); }
    // The channel's package time-out: the task's package counts as not sent.
    void onTaskTimeout(qint64 taskId);
    // Quits every filed task once and forgets them all.
    void unInit();

    // Acknowledgements for ids with no task that a connection may bring before it is closed.
    static constexpr int kMaxUnknownAcks = Counts::UnknownAcksPerConnection;
    static constexpr int kMaxWaiting = Counts::WaitingTasksPerConnection;

Q_SIGNALS:
    // Once, when the peer went beyond kMaxUnknownAcks.
    void tooManyUnknownAcks();

public Q_SLOTS:
    void onSendTaskFinish(qlonglong taskId);
    void onSendTaskFailed(qlonglong taskId);
    void onReciveAck(qlonglong taskId, Nearfield::AckInfo ack);
    void onTaskFinish(qlonglong taskId);
    void onTaskIdChange(qlonglong oldId, qlonglong newId);

private:
    // The task filed under taskId, and the reporting task when there is one.
    bool isFiledSender(const Task *reporter, qint64 taskId) const;
    // A task's own reports; a null reporter is a direct call.
    void finish(const Task *reporter, qint64 taskId);
    void changeId(const Task *reporter, qint64 oldId, qint64 newId);
    // Calls into a task that this call holds: if the task finishes in there, the hold lets
    // it go once the call has returned, outside its own signal, with no queued release.
    template <typename Call>
    void callHeld(const std::shared_ptr<Task> &task, Call call);
    // Lets a finished task go outside its own taskFinish.
    void release(std::shared_ptr<Task> finished);

    // Tasks whose reports this manager listens to. First, so that it outlives the tasks the
    // members below let go of when this manager is destroyed.
    QSet<const Task *> m_connected;
    QMap<qint64, std::shared_ptr<Task>> m_tasks;
    // Started under an id that another task held: alive here until filed or finished, oldest
    // first. Unheld, such a task died after its start and never reported again (two devices
    // drawing ids from one seed, or a peer that picks the id of a task of ours).
    QList<std::shared_ptr<Task>> m_waiting;
    // Ids of filed tasks whose package was written in full: only those can be acknowledged.
    QSet<qint64> m_written;
    int m_unknownAcks = 0;
    // Tasks held by the calls into them now running, innermost last.
    QVector<const Task *> m_held;
    // Finished tasks waiting for the event loop to let them go. Held here, not by the posted
    // call: Qt may destroy a posted call under its own queue lock (at the application's end),
    // where a task's last release, which posts deleteLaters of its own, would deadlock.
    std::vector<std::shared_ptr<Task>> m_finished;
};

} // namespace Nearfield
