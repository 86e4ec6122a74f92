#include "nearfield/connection/Task.h"

namespace Nearfield {

Task::Task(qint64 taskId, QObject *parent)
    : QObject(parent)
    , m_taskId(taskId)
{
}

Task::~Task() = default;

void Task::pause() {}

void Task::resumeFrom(qint64) {}

void Task::resume() {}

void Task::quit() {}

void Task::cancel() {}

void Task::finish()
{
    Q_EMIT taskFinish(m_taskId);
}

void Task::handleAck(const AckInfo &) {}

void Task::handleSendTaskFinish(bool) {}

void Task::setTaskId(qint64 taskId)
{
    if (taskId == m_taskId)
        return;
    const qint64 oldId = m_taskId;
    Q_EMIT taskIdChange(oldId, taskId);
    m_taskId = taskId;
}

void Task::setStartTime(qint64 startTimeMs)
{
    m_startTime = startTimeMs;
    m_elapsed.restart();
}

qint64 Task::getTaskTime() const
{
    return m_startTime + (m_elapsed.isValid() ? m_elapsed.elapsed() : 0);
}

} // namespace Nearfield
