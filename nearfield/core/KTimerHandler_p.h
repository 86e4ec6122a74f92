#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>

namespace Nearfield {

// A repeating timer with a time-out callback, a finished callback and an optional tick limit.
// Lives, runs and dies on the thread that made it. A callback may stop or destroy the very
// handler that calls it.
class KTimerHandler : public QObject
{
    Q_OBJECT
public:
    using Callback = std::function<void(QObject *owner, KTimerHandler *timer)>;

    KTimerHandler();
    ~KTimerHandler() override;

    // maxCount -1: onTimeout on every tick. N >= 0: onTimeout on the first N ticks, then the
    // timer stops and onFinished runs once (onTimeout once more when there is no onFinished).
    // Neither starts the timer nor resets the tick count.
    void setup(QObject *owner, Callback onTimeout, Callback onFinished, int intervalMs, int maxCount);
    // Restarts the interval from zero when already running.
    void start(int intervalMs);
    void restart();
    // Leaves a running timer and its phase alone and returns false.
    bool startIfIdle();
    void stop();
    bool isActive() const;

private Q_SLOTS:
    void onTimeUp();

private:
    // Weak, so a callback sees null rather than a dangling owner.
    QPointer<QObject> owner;
    QTimer timer;
    Callback onTimeout;
    Callback onFinished;
    int tickCount = 0;
    int maxCount = 0;
    int intervalMs = 0;
};

} // namespace Nearfield
