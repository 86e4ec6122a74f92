#pragma once

#include "nearfield/core/MainThread_p.h"
#include "nearfield/core/ObjectPool_p.h"
#include "platform/zentrix/KSingleton.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace Nearfield {

// Hands out pooled packages, bodies, request-data and reply implementations as shared
// pointers that go back to their pool when released (ObjectPool_p.h says how a type opts in).
// One pool serves the main thread without a lock, the other every other thread under one
// mutex. The manager must first be asked for on the main thread (the manager's init does),
// since the main thread's pool takes objects released elsewhere back through its event loop.
class NearObjectManager : public zentrix::KSingleton
{
    Q_OBJECT
public:
    static NearObjectManager *instance();

    ~NearObjectManager() override;

    // Empty once unInit has run, on every thread; callers log their own words.
    template <typename T>
    std::shared_ptr<T> getFree()
    {
        if (m_closed.load())
            return {};
        if (isMainThread())
            return m_mainPool->getFree<T>();
        if (m_closed.load())
            return {};
        return m_otherPool->getFree<T>();
    }

    // Empties both pools and closes them for good.
    void unInit();
    bool isClosed() const { return m_closed.load(); }

private:
    NearObjectManager();

    std::mutex m_mutex;
    std::shared_ptr<ObjectPool> m_mainPool;
    std::shared_ptr<ObjectPool> m_otherPool;
    std::atomic<bool> m_closed{false};
};

} // namespace Nearfield
