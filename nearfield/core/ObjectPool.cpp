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

ObjectPool::IdleList *ObjectPool::findIdle(const std::type_info &type)
{
    for (IdleList &list : m_idle) {
        if (list.type == &type)
            return &list;
    }
    // The same type may come with another type_info from another library: compared by name.
    for (IdleList &list : m_idle) {
        if (*list.type == type)
            return &list;
    }
    return nullptr;
}

QObject *ObjectPool::takeIdle(const std::type_info &type)
{
    OptionalLock lock(m_mutex);
    IdleList *list = findIdle(type);
    if (!list || list->objects.isEmpty())
        return nullptr;
    return list->objects.takeFirst();
}

void ObjectPool::putIdle(const std::type_info &type, QObject *object)
{
    if (IdleList *list = findIdle(type)) {
        list->objects.append(object);
        return;
    }
    m_idle.push_back({&type, {object}});
}

void ObjectPool::adopt(QObject *object)
{
    // Made on a worker thread: live on the pool's thread from now on, so that the object
    // outlives its worker (see the header).
    if (object->thread() != thread())
        object->moveToThread(thread());
}

void ObjectPool::onReturnObject(qulonglong typeKey, QObject *object)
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
    putIdle(*reinterpret_cast<const std::type_info *>(quintptr(typeKey)), object);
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
    std::vector<IdleList> idle;
    {
        OptionalLock lock(m_mutex);
        idle.swap(m_idle);
    }
    // Deleted outside the lock: a destructor may itself release pooled objects.
    for (const IdleList &list : idle)
        qDeleteAll(list.objects);
}

int ObjectPool::idleCount(const std::type_info &type) const
{
    OptionalLock lock(m_mutex);
    const IdleList *list = const_cast<ObjectPool *>(this)->findIdle(type);
    return list ? list->objects.size() : 0;
}

} // namespace Nearfield
