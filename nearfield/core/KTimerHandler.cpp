#include "nearfield/core/KTimerHandler_p.h"

#include <limits>

namespace Nearfield {

KTimerHandler::KTimerHandler()
{
    // A child, so the timer follows the handler if it is ever moved to another thread.
    timer.setParent(this);
    connect(&timer, &QTimer::timeout, this, &KTimerHandler::onTimeUp);
}

KTimerHandler::~KTimerHandler()
{
    timer.stop();
}

void KTimerHandler::setup(QObject *newOwner, Callback timeoutCallback, Callback finishedCallback,
                          int newIntervalMs, int newMaxCount)
{
    owner = newOwner;
    onTimeout = std::move(timeoutCallback);
    onFinished = std::move(finishedCallback);
    intervalMs = newIntervalMs;
    maxCount = newMaxCount;
}

void KTimerHandler::start(int newIntervalMs)
{
    timer.stop();
    intervalMs = newIntervalMs;
    timer.start(intervalMs);
}

void KTimerHandler::restart()
{
    timer.stop();
    timer.start(intervalMs);
}

bool KTimerHandler::startIfIdle()
{
    if (timer.isActive())
        return false;
    timer.start(intervalMs);
    return true;
}

void KTimerHandler::stop()
{
    timer.stop();
}

bool KTimerHandler::isActive() const
{
    return timer.isActive();
}

void KTimerHandler::onTimeUp()
{
    // The callbacks may delete this handler: each one runs from a local copy and nothing
    // here touches a member after it returns.
    if (maxCount != -1) {
        const int seen = tickCount;
        if (tickCount < std::numeric_limits<int>::max())
            ++tickCount;
        if (seen >= maxCount) {
            timer.stop();
            if (onFinished) {
                const Callback finished = onFinished;
                finished(owner.data(), this);
                return;
            }
        }
    }
    if (onTimeout) {
        const Callback timeout = onTimeout;
        timeout(owner.data(), this);
    }
}

} // namespace Nearfield
