#include "discover/DiscoverControllerImpl_p.h"

#include "discover/DiscoverCallbackScope_p.h"
#include "discover/DiscoverAddress_p.h"
#include "discover/DiscoverText_p.h"
#include "discover/DiscoverSearchProvider_p.h"
#include "discover/DiscoverService_p.h"
#include "discover/DiscoverServiceProvider_p.h"
#include "discover/DiscoverUdpPackage_p.h"
#include "discover/ShareDataManager_p.h"
#include "nearfield/core/NearfieldLog_p.h"

#include <QMetaObject>

#include <atomic>

namespace Discover {

namespace {
std::atomic<quint64> s_nextDiscoverId{0};
// Set while a controller runs: the discovery ports are fixed, and Linux hands each unicast
// datagram to only one of the sockets bound to a port, so two controllers would each miss
// answers meant for them.
std::atomic<bool> s_controllerRunning{false};

void registerDiscoverTypes()
{
    qRegisterMetaType<DiscoverThreadTask>("DiscoverThreadTask");
    qRegisterMetaType<DiscoverThreadTask>("Discover::DiscoverThreadTask");
    qRegisterMetaType<DiscoverUdpPackage>("DiscoverUdpPackage");
    qRegisterMetaType<FindDiscoverServiceInfo>("FindDiscoverServiceInfo");
    qRegisterMetaType<FindDiscoverServiceInfo>("Discover::FindDiscoverServiceInfo");
    qRegisterMetaType<DiscoverCommingClientInfo>("DiscoverCommingClientInfo");
    qRegisterMetaType<DiscoverCommingClientInfo>("Discover::DiscoverCommingClientInfo");
}
} // namespace

quint64 nextDiscoverId()
{
    quint64 current = s_nextDiscoverId.load();
    while (!s_nextDiscoverId.compare_exchange_weak(current, current + 1)) {
    }
    return current + 1;
}

bool DiscoverControllerImpl::isAnyRunning()
{
    return s_controllerRunning.load();
}

namespace {
// What the host's controllers share. Work items hold the implementation through its own
// references, so the last of the host's copies is known apart from them: from then on no
// callback runs, and the thread and ports are given up at once (on the creating thread),
// not only when a running work item lets go.
struct HostShare
{
    std::shared_ptr<DiscoverControllerImpl> owner;

    ~HostShare()
    {
        DiscoverControllerImpl *impl = owner.get();
        impl->closeCallbacks();
        if (QThread::currentThread() == impl->QObject::thread()) {
            impl->shutdown(false);
            return;
        }
        // Released on the discovery thread (a callback copy held the last controller): the
        // shutdown joins that thread, so it runs on the creating one.
        QMetaObject::invokeMethod(impl, [kept = owner] { kept->shutdown(false); }, Qt::QueuedConnection);
    }
};
} // namespace

std::shared_ptr<DiscoverControllerImpl> DiscoverControllerImpl::create()
{
    std::shared_ptr<DiscoverControllerImpl> owner(new DiscoverControllerImpl, [](DiscoverControllerImpl *impl) {
        impl->closeCallbacks();
        // The destructor joins the discovery thread, so it must not run there; nor under a
        // provider that is calling the host back.
        if (QThread::currentThread() != impl->QObject::thread() || DiscoverCallbackScope::inCallback())
            impl->deleteLater();
        else
            delete impl;
    });
    auto share = std::make_shared<HostShare>();
    share->owner = owner;
    return std::shared_ptr<DiscoverControllerImpl>(share, owner.get());
}

DiscoverControllerImpl::DiscoverControllerImpl()
{
    serviceProvider = std::make_unique<DiscoverServiceProvider>();
    searchProvider = std::make_unique<DiscoverSearchProvider>();
    registerDiscoverTypes();
    bool expected = false;
    if (!s_controllerRunning.compare_exchange_strong(expected, true)) {
        DISCOVER_LOG(QStringLiteral("another discovery controller runs in this process: this one does nothing"));
        return;
    }
    thread = std::make_unique<QThread>();
    thread->setObjectName(QStringLiteral("discover"));
    worker = std::make_unique<DiscoverWorker>();
    connect(this, &DiscoverControllerImpl::run, worker.get(), [](const DiscoverThreadTask &task) {
        if (task.call)
            task.call();
    });
    worker->moveToThread(thread.get());
    thread->start(QThread::InheritPriority);
    m_running = true;
}

DiscoverControllerImpl::~DiscoverControllerImpl()
{
    shutdown(false);
    searchProvider.reset();
    serviceProvider.reset();
}

void DiscoverControllerImpl::closeCallbacks()
{
    serviceProvider->close();
    searchProvider->close();
}

void DiscoverControllerImpl::shutdown(bool sayGoodbye)
{
    if (!m_running)
        return;
    m_running = false;
    closeCallbacks();
    DiscoverServiceProvider *services = serviceProvider.get();
    DiscoverSearchProvider *searches = searchProvider.get();
    // The last work item: everything made on the discovery thread goes there, then the loop
    // ends. Queued behind whatever was posted before, which runs first (or finds the
    // controller gone and does nothing).
    QMetaObject::invokeMethod(
        worker.get(),
        [services, searches, sayGoodbye] {
            searches->clearAll(sayGoodbye);
            services->clearAll(sayGoodbye);
            ShareDataManager::instance()->releaseSockets();
            QThread::currentThread()->quit();
        },
        Qt::QueuedConnection);
    thread->wait();
    worker.reset();
    thread.reset();
    s_controllerRunning = false;
}

void DiscoverControllerImpl::postTask(WorkItem work)
{
    std::weak_ptr<DiscoverControllerImpl> weak = weak_from_this();
    if (weak.expired())
        return;
    DiscoverThreadTask task;
    task.call = [weak, work] {
        if (const std::shared_ptr<DiscoverControllerImpl> self = weak.lock())
            work(self.get());
    };
    Q_EMIT run(task);
}

quint64 DiscoverControllerImpl::startSearch(const DiscoverSearchInfo &info, const DiscoverSearchCallback &callback)
{
    if (!m_running) {
        DISCOVER_LOG(QStringLiteral("discovery is not running: search not started"));
        return 0;
    }
    const quint64 id = nextDiscoverId();
    postTask([id, info, callback](DiscoverControllerImpl *impl) { impl->searchProvider->startSearch(id, info, callback); });
    return id;
}

quint64 DiscoverControllerImpl::startService(const DiscoverServiceInfo &info, const DiscoverServiceCallback &callback)
{
    if (!m_running) {
        DISCOVER_LOG(QStringLiteral("discovery is not running: service not started"));
        return 0;
    }
    QString why;
    if (!DiscoverService::isAnnounceable(info, &why)) {
        DISCOVER_LOG(QStringLiteral("service refused: %1").arg(why));
        return 0;
    }
    const quint64 id = nextDiscoverId();
    postTask([id, info, callback](DiscoverControllerImpl *impl) { impl->serviceProvider->startService(id, info, callback); });
    return id;
}

void DiscoverControllerImpl::stopSearch(quint64 id)
{
    if (m_running)
        postTask([id](DiscoverControllerImpl *impl) { impl->searchProvider->stopSearch(id); });
}

void DiscoverControllerImpl::stopService(quint64 id)
{
    if (m_running)
        postTask([id](DiscoverControllerImpl *impl) { impl->serviceProvider->stopService(id); });
}

void DiscoverControllerImpl::updateService(quint64 id, const DiscoverServiceInfo &info)
{
    if (!m_running)
        return;
    QString why;
    if (!DiscoverService::isAnnounceable(info, &why)) {
        DISCOVER_LOG(QStringLiteral("update of service %1 refused: %2").arg(id).arg(why));
        return;
    }
    postTask([id, info](DiscoverControllerImpl *impl) { impl->serviceProvider->updateService(id, info); });
}

} // namespace Discover
