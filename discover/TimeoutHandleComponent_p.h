#pragma once

#include "nearfield/core/KTimerHandler_p.h"

#include <functional>
#include <memory>

namespace Discover {

// The periodic tick of a discovery object T (a QObject with Q_OBJECT): made at the first
// start, stopped when onTick returns true, deleted by its owner. Runs on T's thread.
template <class T>
class TimeoutHandleComponent
{
public:
    using OnTick = std::function<bool(T *owner)>;

    // The first call fixes onTick and the interval; later ones only restart an idle timer.
    void startTimeoutCheck(OnTick onTick, int intervalMs)
    {
        if (!timer) {
            timer = std::make_unique<Nearfield::KTimerHandler>();
            timer->setup(
                static_cast<T *>(this),
                [onTick](QObject *owner, Nearfield::KTimerHandler *handler) {
                    T *self = qobject_cast<T *>(owner);
                    if (self && onTick(self))
                        handler->stop();
                },
                nullptr, intervalMs, -1);
        }
        timer->startIfIdle();
    }

    void stopTimeoutCheck() { timer.reset(); }
    bool isTimeoutCheckActive() const { return timer && timer->isActive(); }

protected:
    std::unique_ptr<Nearfield::KTimerHandler> timer;
};

// A repeat interval as discovery runs it: 0 or less is no repeat (-1), a positive value below
// the floor is raised to it and logged under the caller's name.
int effectiveRepeatInterval(int requestedMs, const QString &what);

} // namespace Discover
