#include "nearfield/connection/TaskManager.h"

#include "nearfield/connection/Task.h"
#include "nearfield/core/CommonSignalObject_p.h"
#include "nearfield/core/NearfieldLog_p.h"

#include <utility>

namespace Nearfield {

TaskManager::TaskManager(QObject *parent)
    : QObject(parent)
{
    qRegisterMetaType<AckInfo>("AckInfo");
    qRegisterMetaType<AckInfo>("Nearfield::AckInfo");
}

TaskManager::~TaskManager() = default;

template <typename Call>
void TaskManager::callHeld(const std::shared_ptr<Task> &task, Call call)
{
    m_held.push_back(task.get());
    call(*task);
    m_held.pop_back();
}

void TaskManager::init(CommonSignalObject *signalObject)
{
    if (!signalObject) {
        NF_LOG(QStringLiteral("signalObject is null"));
        return;
    }
    connect(signalObject, &CommonSignalObject::reciveAck, this, &TaskManager::onReciveAck);
    connect(signalObject, &CommonSignalObject::sendTaskFinish, this, &TaskManager::onSendTaskFinish);
    connect(signalObject, &CommonSignalObject::sendTaskFailed, this, &TaskManager::onSendTaskFailed);
    NF_LOG(QStringLiteral("init"));
}

void TaskManager::addTask(const std::shared_ptr<Task> &task)
{
    if (!task)
        return;
    // The reporter rides with the connection: sender() walks every connection made to this
    // manager, one or two per task, which made each report cost as much as the tasks filed.
    // A task added twice is connected once.
    Task *reporter = task.get();
    if (!m_connected.contains(reporter)) {
        m_connected.insert(reporter);
        connect(reporter, &Task::taskFinish, this, [this, reporter](qlonglong taskId) { finish(reporter, taskId); });
        connect(reporter, &Task::taskIdChange, this,
                [this, reporter](qlonglong oldId, qlonglong newId) { changeId(reporter, oldId, newId); });
        connect(reporter, &QObject::destroyed, this, [this, reporter] { m_connected.remove(reporter); });
    }
    const auto filed = m_tasks.constFind(task->getTaskId());
    if (filed == m_tasks.constEnd()) {
        m_tasks.insert(task->getTaskId(), task);
    } else if (filed.value() != task) {
        if (m_waiting.size() < kMaxWaiting)
            m_waiting.append(task);
        else
            NF_LOG(QStringLiteral("too many tasks wait for their id, taskId = %1").arg(task->getTaskId()));
    }
    const std::shared_ptr<Task> held = task;
    callHeld(held, [](Task &started) { started.start(); });
}

std::shared_ptr<Task> TaskManager::findTask(qint64 taskId) const
{
    return m_tasks.value(taskId);
}

void TaskManager::onTaskTimeout(qint64 taskId)
{
    onSendTaskFailed(taskId);
}

void TaskManager::unInit()
{
    // Taken out first: a task that finishes while quitting must not change the map we walk.
    QList<std::shared_ptr<Task>> tasks = std::exchange(m_tasks, {}).values();
    tasks.append(std::exchange(m_waiting, {}));
    m_written.clear();
    for (const std::shared_ptr<Task> &task : tasks) {
        disconnect(task.get(), nullptr, this, nullptr);
        m_connected.remove(task.get());
        task->quit();
    }
    NF_LOG(QStringLiteral("uninit"));
}

void TaskManager::onSendTaskFinish(qlonglong taskId)
{
    // Held across the call: the task may finish and leave the map inside it.
    if (const std::shared_ptr<Task> task = findTask(taskId)) {
        m_written.insert(taskId);
        callHeld(task, [](Task &held) { held.handleSendTaskFinish(true); });
    }
}

void TaskManager::onSendTaskFailed(qlonglong taskId)
{
    if (const std::shared_ptr<Task> task = findTask(taskId))
        callHeld(task, [](Task &held) { held.handleSendTaskFinish(false); });
}

void TaskManager::onReciveAck(qlonglong taskId, AckInfo ack)
{
    const std::shared_ptr<Task> task = findTask(taskId);
    if (!task) {
        if (++m_unknownAcks == kMaxUnknownAcks + 1)
            Q_EMIT tooManyUnknownAcks();
        NF_LOG(QStringLiteral("ack for an unknown task, taskId = %1").arg(taskId));
        return;
    }
    // The id travels in clear and can be guessed: a peer cannot acknowledge what it never got.
    if (!m_written.contains(taskId)) {
        NF_LOG(QStringLiteral("ack before the package was written, ignored, taskId = %1").arg(taskId));
        return;
    }
    callHeld(task, [&ack](Task &held) { held.handleAck(ack); });
}

bool TaskManager::isFiledSender(const Task *reporter, qint64 taskId) const
{
    // A task started under an id that was filed already must not remove or re-key the
    // task filed under it.
    const auto filed = m_tasks.constFind(taskId);
    return filed != m_tasks.constEnd() && (!reporter || reporter == filed.value().get());
}

void TaskManager::onTaskFinish(qlonglong taskId)
{
    finish(nullptr, taskId);
}

void TaskManager::finish(const Task *reporter, qint64 taskId)
{
    for (int i = 0; reporter && i < m_waiting.size(); ++i) {
        if (m_waiting.at(i).get() == reporter) {
            release(m_waiting.takeAt(i));
            return;
        }
    }
    if (!isFiledSender(reporter, taskId)) {
        NF_LOG(QStringLiteral("no find"));
        return;
    }
    std::shared_ptr<Task> finished = m_tasks.take(taskId);
    // The id is free: the oldest task waiting for it takes it. A write reported under the id
    // may have been its own, so the id stays acknowledgeable then.
    bool promoted = false;
    for (int i = 0; i < m_waiting.size() && !promoted; ++i) {
        if (m_waiting.at(i)->getTaskId() == taskId) {
            m_tasks.insert(taskId, m_waiting.takeAt(i));
            promoted = true;
        }
    }
    if (!promoted)
        m_written.remove(taskId);
    release(std::move(finished));
}

void TaskManager::release(std::shared_ptr<Task> finished)
{
    // The task is still inside its own taskFinish: a call into it that holds it lets it go
    // when it returns; otherwise it is let go through the event loop.
    if (m_held.contains(finished.get()))
        return;
    m_finished.push_back(std::move(finished));
    if (m_finished.size() > 1)
        return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Moved out first: a task's destructor must not find the list it is erased from.
            const std::vector<std::shared_ptr<Task>> doomed = std::exchange(m_finished, {});
        },
        Qt::QueuedConnection);
}

void TaskManager::onTaskIdChange(qlonglong oldId, qlonglong newId)
{
    changeId(nullptr, oldId, newId);
}

void TaskManager::changeId(const Task *reporter, qint64 oldId, qint64 newId)
{
    if (oldId == newId || !isFiledSender(reporter, oldId) || m_tasks.contains(newId))
        return;
    m_tasks.insert(newId, m_tasks.take(oldId));
    if (m_written.remove(oldId))
        m_written.insert(newId);
}

} // namespace Nearfield
