#include "nearfield/core/ObjectPool_p.h"

#include <QCoreApplication>
#include <QEvent>

namespace Nearfield {

namespace {
struct OptionalLock
{
    explicit OptionalLock(std::mutex *mutex)
        : m_mutex(mutex)
    {
        if (m_mutex)
            m_mutex->lock();
    }
    ~OptionalLock()
    {
        if (m_mutex)
            m_mutex->unlock();
    }
    std::mutex *m_mutex;
};
} // namespace

ObjectPool::ObjectPool(std::mutex *mutex)
    : m_signalObject(std::make_shared<CommonSignalObject>())
    , m_mutex(mutex)
{
    connect(m_signalObject.get(), &CommonSignalObject::returnObject, this, &ObjectPool::onReturnObject);
}

ObjectPool::~ObjectPool()
{
    // Once the carrier is gone every later release deletes its object itself. A release that
    // locked the carrier just before may still be emitting: wait for it, then take in what it
    // queued, so that nothing is left neither idle nor deleted.
    std::weak_ptr<CommonSignalObject> carrier = m_signalObject;
    m_signalObject.reset();
    while (!carrier.expired())
        QThread::yieldCurrentThread();
    if (QThread::currentThread() == thread())
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    clear();
}

QObject *ObjectPool::takeIdle(const QString &key)
{
    OptionalLock lock(m_mutex);
    const auto it = m_idle.find(key);
    if (it == m_idle.end() || it->isEmpty())
        return nullptr;
    return it->takeFirst();
}

void ObjectPool::adopt(QObject *object)
{
    // Made on a worker thread: live on the pool's thread from now on, so that the object
    // outlives its worker (see the header).
    if (object->thread() != thread())
        object->moveToThread(thread());
}

void ObjectPool::onReturnObject(QString typeKey, QObject *object)
{
    if (!object)
        return;
    // Taken in under the closing lock, so that close() either finds the object idle and
    // deletes it or this return finds the pool closed.
    std::unique_lock<std::mutex> closing(m_closing->mutex);
    if (m_closing->closed) {
        closing.unlock();
        delete object;
        return;
    }
    OptionalLock lock(m_mutex);
    m_idle[typeKey].append(object);
}

void ObjectPool::close()
{
    {
        std::lock_guard<std::mutex> closing(m_closing->mutex);
        m_closing->closed = true;
    }
    // Returns queued before the pool closed are delivered now, while the event loop still
    // exists, and deleted.
    if (QThread::currentThread() == thread())
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    clear();
}

void ObjectPool::clear()
{
    QMap<QString, QList<QObject *>> idle;
    {
        OptionalLock lock(m_mutex);
        idle.swap(m_idle);
    }
    // Deleted outside the lock: a destructor may itself release pooled objects.
    for (auto it = idle.begin(); it != idle.end(); ++it)
        qDeleteAll(*it);
}

int ObjectPool::idleCount(const QString &typeKey) const
{
    OptionalLock lock(m_mutex);
    return m_idle.value(typeKey).size();
}

} // namespace Nearfield
