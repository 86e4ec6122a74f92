#pragma once

#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include <functional>

// Runs the event loop until done() holds, looking again after each emission of signal rather
// than on a clock, so a wait lasts as long as the event it waits for and no polling step longer.
// The look is queued, so the receivers connected before it (the library's own) have run.
template <typename Sender, typename Signal>
bool waitForSignalUntil(const Sender *sender, Signal signal, const std::function<bool()> &done, int timeoutMs)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(sender, signal, &loop, [&] {
        if (done())
            loop.quit();
    }, Qt::QueuedConnection);
    deadline.start(timeoutMs);
    loop.exec();
    return done();
}
