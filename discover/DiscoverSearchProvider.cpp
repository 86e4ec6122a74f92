/*
 * Links running searches to the host's callbacks. Searches are started, stopped and destroyed on
 * the discovery thread, while their findings arrive at onDiscoverService on this object's thread
 * and are matched to a callback by search id. The mutex guards the table between the two threads
 * and is released before any search is started or stopped or any callback runs.
 */
#include "discover/DiscoverSearchProvider_p.h"

#include "discover/BluetoothStrategies_p.h"
#include "discover/DiscoverCallbackScope_p.h"
#include "discover/DiscoverFactory_p.h"
#include "discover/DiscoverSearch_p.h"
#include "discover/IpExhaustiveSearchStrategy_p.h"
#include "discover/SsdpSearchStrategy_p.h"
#include "nearfield/core/NearfieldLog_p.h"

namespace Discover {

DiscoverSearchProvider::DiscoverSearchProvider()
{
    // This must precede the first DiscoverSearch::init, which builds only types the factory
    // already lists.
    DiscoverFactory *factory = DiscoverFactory::instance();
    factory->registerSearchCreator(1, [] { return std::make_unique<SsdpSearchStrategy>(); });
    factory->registerSearchCreator(2, [] { return std::make_unique<BlueToothSearchStrategy>(); });
    factory->registerSearchCreator(8, [] { return std::make_unique<IpExhaustiveSearchStrategy>(); });
}

DiscoverSearchProvider::~DiscoverSearchProvider() = default;

void DiscoverSearchProvider::startSearch(quint64 id, const DiscoverSearchInfo &info,
                                         const DiscoverSearchCallback &callback)
{
    DISCOVER_LOG(QStringLiteral("start search type = %1, service name = %2").arg(info.type).arg(info.serviceName));
    auto search = std::make_shared<DiscoverSearch>();
    search->init(id, info);
    // The search is created on the discovery thread and this object lives on another, so findings
    // are queued and delivered by this thread's event loop.
    connect(search.get(), &DiscoverSearch::discoverService, this, &DiscoverSearchProvider::onDiscoverService);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The entry is stored before start, so even the first finding has a callback to go to.
        searches.emplace(id, DiscoverSearchItem{info, id, callback, search});
    }
    search->start();
}

void DiscoverSearchProvider::stopSearch(quint64 id)
{
    DISCOVER_LOG(QStringLiteral("stop search id = %1").arg(id));
    std::shared_ptr<DiscoverSearch> search;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = searches.find(id);
        if (it == searches.end())
            return;
        // This reference keeps the search alive past the erase, so it is stopped and released
        // outside the lock.
        search = it->second.search;
        searches.erase(it);
    }
    search->stop();
}

void DiscoverSearchProvider::clearAll(bool stopFirst)
{
    std::map<quint64, DiscoverSearchItem> doomed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The swap empties the table at once; findings still queued then match no id. The searches
        // end with doomed, on the calling thread.
        doomed.swap(searches);
    }
    if (stopFirst) {
        for (auto &entry : doomed)
            entry.second.search->stop();
    }
}

void DiscoverSearchProvider::onDiscoverService(qulonglong type, Discover::FindDiscoverServiceInfo info, bool changed)
{
    if (m_closed)
        return;
    DiscoverSearchCallback callback;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = searches.find(info.searchId);
        // A finding queued before stopSearch can arrive after it and is dropped here.
        if (it == searches.end())
            return;
        // The copy stays valid if the discovery thread erases the entry while the callback runs.
        callback = it->second.callback;
    }
    if (callback) {
        DiscoverCallbackScope scope;
        callback(type, info, changed);
    }
}

} // namespace Discover
