#pragma once

#include <QObject>

#include <atomic>

// Pooled stand-ins that count live instances and resets, so tests see what a pool deletes.
class PooledThing : public QObject
{
    Q_OBJECT
public:
    PooledThing() { ++alive; }
    ~PooledThing() override { --alive; }
    void reset()
    {
        value = 0;
        ++resets;
    }

    int value = 0;
    int resets = 0;
    static inline std::atomic<int> alive{0};
};

// Opts in through clear() instead of reset().
class ClearedThing : public QObject
{
    Q_OBJECT
public:
    ClearedThing() = default;
    ~ClearedThing() override = default;
    void clear() { text.clear(); }

    QString text;
};
