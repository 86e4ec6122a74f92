/*
 * Keeps the table of running services by id and links each one to the host's callback. Starting,
 * stopping and updating happen on the discovery thread, while client reports are delivered on the
 * thread this object lives on, so the table is guarded by a mutex. The lock covers table access
 * alone: services are started, stopped and updated, and callbacks run, after it is released. A
 * client report is matched to its callback by service id, and one that arrives after its service
 * has left the table is dropped.
 */
#include "discover/DiscoverServiceProvider_p.h"

#include "discover/BluetoothStrategies_p.h"
#include "discover/DiscoverCallbackScope_p.h"
#include "discover/DiscoverFactory_p.h"
#include "discover/DiscoverService_p.h"
#include "discover/IpExhaustiveDiscoverServiceStrategy_p.h"
#include "discover/SsdpServiceStrategy_p.h"
#include "nearfield/core/NearfieldLog_p.h"

namespace Discover {

DiscoverServiceProvider::DiscoverServiceProvider()
{
    DiscoverFactory *factory = DiscoverFactory::instance();
    // The numbers are the type bits that DiscoverService::init() tests, so these creators must be
    // registered before the first service is started.
    factory->registerServiceCreator(1, [] { return std::make_unique<SsdpServiceStrategy>(); });
    factory->registerServiceCreator(2, [] { return std::make_unique<BluetoothServiceStrategy>(); });
    factory->registerServiceCreator(8, [] { return std::make_unique<IpExhaustiveDiscoverServiceStrategy>(); });
}

DiscoverServiceProvider::~DiscoverServiceProvider() = default;

void DiscoverServiceProvider::startService(quint64 id, const DiscoverServiceInfo &info,
                                           const DiscoverServiceCallback &callback)
{
    auto service = std::make_shared<DiscoverService>();
    service->init(id, info);
    // Connected before the start, so a client seen while starting is not lost.
    connect(service.get(), &DiscoverService::clientComming, this, &DiscoverServiceProvider::onClientComming);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The entry has to exist before startService() runs, since onClientComming() drops clients
        // of an unknown id. The id must be new: emplace() leaves an existing entry untouched.
        services.emplace(id, DiscoverServiceItem{info, id, callback, service});
    }
    service->startService();
    DISCOVER_LOG(QStringLiteral("start service in ip = %1, port = %2, serviceName = %3, uuid = %4")
                     .arg(info.ip)
                     .arg(info.port)
                     .arg(info.serviceName, info.uuid));
}

void DiscoverServiceProvider::stopService(quint64 id)
{
    std::shared_ptr<DiscoverService> service;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = services.find(id);
        if (it != services.end()) {
            // Taking a reference before the erase keeps the service alive for stop(). It is then
            // destroyed when this function returns, on the calling thread and outside the lock.
            service = it->second.service;
            services.erase(it);
        }
    }
    if (!service) {
        DISCOVER_LOG(QStringLiteral("stop service id = %1 no find").arg(id));
        return;
    }
    DISCOVER_LOG(QStringLiteral("stop service id = %1").arg(id));
    service->stop();
}

void DiscoverServiceProvider::updateService(quint64 id, const DiscoverServiceInfo &info)
{
    std::shared_ptr<DiscoverService> service;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = services.find(id);
        if (it != services.end())
            service = it->second.service;
    }
    if (!service) {
        DISCOVER_LOG(QStringLiteral("don't find id = %1").arg(id));
        return;
    }
    DISCOVER_LOG(QStringLiteral("update info id = %1").arg(id));
    service->updateService(info);
}

void DiscoverServiceProvider::clearAll(bool sayGoodbye)
{
    std::map<quint64, DiscoverServiceItem> doomed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Emptying the table in one step means that client reports still on their way find no
        // entry. The services themselves are destroyed with the local map at the end, with or
        // without a farewell.
        doomed.swap(services);
    }
    if (sayGoodbye) {
        for (auto &entry : doomed)
            entry.second.service->stop();
    }
}

void DiscoverServiceProvider::onClientComming(qulonglong serviceId, Discover::DiscoverCommingClientInfo client)
{
    if (m_closed)
        return;
    DiscoverServiceCallback callback;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = services.find(serviceId);
        if (it == services.end())
            return;
        // The callback is copied so that it can run without the lock; host code that blocks or
        // calls back into this object then can't deadlock on the mutex.
        callback = it->second.callback;
    }
    if (callback) {
        DiscoverCallbackScope scope;
        callback(client);
    }
}

} // namespace Discover
