#pragma once

#include "nearfield/connection/Task.h"

#include <QList>

// A task that remembers every call the registry makes on it.
class RecordingTask : public Nearfield::Task
{
    Q_OBJECT
public:
    explicit RecordingTask(qint64 taskId = 0)
        : Task(taskId)
    {
    }

    void start() override { ++starts; }
    void quit() override
    {
        ++quits;
        if (finishOnQuit)
            finish();
    }
    void handleAck(const Nearfield::AckInfo &ack) override
    {
        ackCodes.append(ack.code);
        if (finishOnAck)
            finish();
    }
    void handleSendTaskFinish(bool written) override { sendResults.append(written); }

    int starts = 0;
    int quits = 0;
    QList<int> ackCodes;
    QList<bool> sendResults;
    bool finishOnAck = false;
    bool finishOnQuit = false;
};
