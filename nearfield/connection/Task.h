#pragma once

#include "nearfield/core/AckInfo_p.h"

#include <QElapsedTimer>
#include <QObject>

namespace Nearfield {

// One unit of work on a connection. Lives in its channel's task registry, which starts it,
// routes acknowledgements and send results to it, and forgets it on taskFinish. Main thread.
class Task : public QObject
{
    Q_OBJECT
public:
    explicit Task(qint64 taskId = 0, QObject *parent = nullptr);
    ~Task() override;

    virtual void start() = 0;
    virtual void pause();
    virtual void resumeFrom(qint64 offset);
    virtual void resume();
    virtual void quit();
    virtual void cancel();
    // Reports the end of the task; the registry drops it.
    virtual void finish();
    virtual void handleAck(const AckInfo &ack);
    // written is false when the package was dropped, failed to write or timed out.
    virtual void handleSendTaskFinish(bool written);

    qint64 getTaskId() const { return m_taskId; }
    // Announces the change before storing it, so the registry can re-key the task.
    void setTaskId(qint64 taskId);
    // The channel's server time when the task was added; restarts the elapsed clock.
    void setStartTime(qint64 startTimeMs);
    qint64 getStartTime() const { return m_startTime; }
    // Start stamp plus the milliseconds since it was set.
    qint64 getTaskTime() const;

Q_SIGNALS:
    void taskFinish(qlonglong taskId);
    void taskIdChange(qlonglong oldId, qlonglong newId);

private:
    qint64 m_taskId = 0;
    qint64 m_startTime = 0;
    QElapsedTimer m_elapsed;
};

} // namespace Nearfield
