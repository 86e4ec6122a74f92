#pragma once

#include "nearfield/core/CommonSignalObject_p.h"

#include <QList>
#include <QObject>
#include <QThread>

#include <memory>
#include <mutex>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace Nearfield {

// How a type opts in to pooling
// -----------------------------
// A pooled type derives from QObject (without a parent), has a default constructor and a
// virtual destructor, and provides a public member `void reset()` or `void clear()` that
// brings it back to its default-constructed state; the pool calls it just before the object
// goes back to its idle list (reset() is preferred when a type has both). A type whose reset
// is neither, or that must call a base's reset rather than its own, specialises PoolReset:
//
//     template <> struct PoolReset<BlockAdaptDataPackage> {
//         static void apply(BlockAdaptDataPackage &p) { p.AdaptDataPackage::reset(); }
//     };
//
// Thread affinity: every pooled object lives on the pool's thread (the main thread). An
// object first made on a worker thread is moved there at once, so that it can still go back
// to its pool and be handed out to the main thread later after its worker has ended. Pooled
// types therefore must not rely on receiving queued signals, timers or deleteLater on the
// thread that asked for them.

namespace detail {
template <typename T, typename = void>
struct HasReset : std::false_type
{
};
template <typename T>
struct HasReset<T, std::void_t<decltype(std::declval<T &>().reset())>> : std::true_type
{
};
template <typename T, typename = void>
struct HasClear : std::false_type
{
};
template <typename T>
struct HasClear<T, std::void_t<decltype(std::declval<T &>().clear())>> : std::true_type
{
};
} // namespace detail

template <typename T>
struct PoolReset
{
    static void apply(T &object)
    {
        if constexpr (detail::HasReset<T>::value)
            object.reset();
        else if constexpr (detail::HasClear<T>::value)
            object.clear();
        else
            static_assert(detail::HasReset<T>::value || detail::HasClear<T>::value,
                          "a pooled type provides reset() or clear(), or specialises PoolReset");
    }
};

// Idle objects by type, handed out first in, first out. Without a mutex the pool may be used
// on its own thread only; with one, from any thread.
class ObjectPool : public QObject
{
    Q_OBJECT
public:
    explicit ObjectPool(std::mutex *mutex = nullptr);
    ~ObjectPool() override;

    // Never empty: the oldest idle object of T, or a new one.
    template <typename T>
    std::shared_ptr<T> getFree();

    // Deletes every idle object.
    void clear();
    // Empties the pool for good: returns already on their way are taken in and deleted, and
    // every later release deletes its object at once, on the releasing thread.
    void close();

    // Number of idle objects of T (for diagnostics and tests).
    template <typename T>
    int idleCount() const
    {
        return idleCount(typeid(T));
    }

public Q_SLOTS:
    // typeKey is the address of the object's std::type_info.
    void onReturnObject(qulonglong typeKey, QObject *object);

private:
    // Shared with every handed-out object's release.
    struct Closing
    {
        std::mutex mutex;
        bool closed = false;
    };

    // The idle objects of one type. A handful of types: a short list found by the address of
    // their type_info is cheaper than a map keyed by their long names.
    struct IdleList
    {
        const std::type_info *type;
        QList<QObject *> objects;
    };

    template <typename T>
    static std::shared_ptr<T> wrap(T *object, std::weak_ptr<CommonSignalObject> signal,
                                   std::shared_ptr<Closing> closing, ObjectPool *pool, ObjectPool *lockedPool);

    int idleCount(const std::type_info &type) const;
    QObject *takeIdle(const std::type_info &type);
    void putIdle(const std::type_info &type, QObject *object);
    IdleList *findIdle(const std::type_info &type);
    void adopt(QObject *object);

    std::vector<IdleList> m_idle;
    std::shared_ptr<CommonSignalObject> m_signalObject;
    std::shared_ptr<Closing> m_closing = std::make_shared<Closing>();
    std::mutex *m_mutex;
};

template <typename T>
std::shared_ptr<T> ObjectPool::wrap(T *object, std::weak_ptr<CommonSignalObject> signal,
                                    std::shared_ptr<Closing> closing, ObjectPool *pool, ObjectPool *lockedPool)
{
    // Release: runs on whichever thread drops the last reference and must not throw.
    // lockedPool is set for a pool with a mutex; it, and pool, are alive while the carrier is.
    return std::shared_ptr<T>(object, [signal, closing, pool, lockedPool](T *released) noexcept {
        const qulonglong key = qulonglong(reinterpret_cast<quintptr>(&typeid(T)));
        const std::shared_ptr<CommonSignalObject> carrier = signal.lock();
        if (!carrier) {
            delete released;
            return;
        }
        try {
            PoolReset<T>::apply(*released);
        } catch (...) {
            delete released;
            return;
        }
        if (QThread::currentThread() == carrier->thread()) {
            // Taken in at once, on the pool's own thread (a closed pool deletes it): no signal
            // to deliver what a call does.
            pool->onReturnObject(key, released);
            return;
        }
        if (lockedPool) {
            // A pool under a mutex takes its objects back on any thread; they already live on
            // its thread, so there is nothing to queue.
            lockedPool->onReturnObject(key, released);
            return;
        }
        // Queued to the pool's thread, so each object goes home. Under the closing lock, so
        // that close() either finds this return queued or this release finds the pool closed:
        // nothing is left in an event that may never be delivered.
        std::unique_lock<std::mutex> lock(closing->mutex);
        if (closing->closed) {
            lock.unlock();
            delete released;
            return;
        }
        Q_EMIT carrier->returnObject(key, static_cast<QObject *>(released));
    });
}

template <typename T>
std::shared_ptr<T> ObjectPool::getFree()
{
    static_assert(std::is_base_of<QObject, T>::value, "pooled types are QObjects");
    static_assert(std::has_virtual_destructor<T>::value, "pooled types have a virtual destructor");
    const std::weak_ptr<CommonSignalObject> signal = m_signalObject;

    ObjectPool *lockedPool = m_mutex ? this : nullptr;
    QObject *idle = takeIdle(typeid(T));
    if (idle)
        return wrap(static_cast<T *>(idle), signal, m_closing, this, lockedPool);
    T *created = new T();
    adopt(created);
    return wrap(created, signal, m_closing, this, lockedPool);
}

} // namespace Nearfield
