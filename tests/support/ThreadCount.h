#pragma once

#include <QDeadlineTimer>
#include <QDir>
#include <QTest>

// Threads of this process, as the kernel counts them.
inline int processThreadCount()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// A baseline for a thread-count comparison: threads of an earlier case (or of Qt itself) may
// still be ending, and a baseline taken while they do is one too high. Waits, processing events,
// until the count has held for a while; gives up after two seconds and takes what is there.
inline int settledThreadCount()
{
    const QDeadlineTimer deadline(2000);
    int count = processThreadCount();
    int steady = 0;
    while (steady < 5 && !deadline.hasExpired()) {
        QTest::qWait(10);
        const int now = processThreadCount();
        steady = now == count ? steady + 1 : 0;
        count = now;
    }
    return count;
}
