/*
 * Runs one search from its strategies to a single stream of findings. init builds a strategy for
 * each registered type the mask covers, start sends the first round and sets the repeat tick, and
 * the strategies then report to onDiscoverService, which merges what they say per uuid and emits
 * the result. init must come before start. After stop the strategies are disconnected, so their
 * reports no longer reach the table of found services.
 */
#include "discover/DiscoverSearch_p.h"

#include "discover/DiscoverFactory_p.h"
#include "discover/DiscoverAddress_p.h"
#include "discover/DiscoverText_p.h"
#include "discover/DiscoverSearchStrategy_p.h"
#include "discover/DiscoverTimings_p.h"
#include "nearfield/core/NearfieldAesCbc_p.h"
#include "nearfield/core/NearfieldLog_p.h"

namespace Discover {

DiscoverSearch::DiscoverSearch() = default;

DiscoverSearch::~DiscoverSearch()
{
    // Strategies go while the whole object still exists. Left to member destruction, foundServices
    // would be gone before them.
    strategies.clear();
    timer.reset();
}

void DiscoverSearch::init(quint64 id, const DiscoverSearchInfo &record)
{
    info = record;
    searchId = id;
    DiscoverFactory *factory = DiscoverFactory::instance();
    const quint64 mask = quint64(qint64(record.type));
    for (const quint64 strategyType : factory->searchTypes()) {
        // A type of 3 takes the strategies 1 and 2 but not 8; -1 widens to all bits and takes
        // every registered one.
        if ((mask & strategyType) != strategyType)
            continue;
        std::unique_ptr<DiscoverSearchStrategy> strategy = factory->createSearchStrategy(qint32(strategyType));
        if (!strategy)
            continue;
        // setOwner also runs initStrategy, which may read the search settings, so info has to be
        // set before this loop.
        strategy->setOwner(this);
        connect(strategy.get(), &DiscoverSearchStrategy::discoverService, this, &DiscoverSearch::onDiscoverService);
        strategies.push_back(std::move(strategy));
    }
}

void DiscoverSearch::start()
{
    if (started)
        return;
    started = true;
    for (const auto &strategy : strategies)
        strategy->search();
    // Without a positive interval there is no tick, and the search is sent just once.
    const int intervalMs = effectiveRepeatInterval(info.searchInterval, QStringLiteral("Discover::DiscoverSearch::start"));
    if (intervalMs > 0)
        startTimeoutCheck(&DiscoverSearch::repeatTick, intervalMs);
}

bool DiscoverSearch::repeatTick(DiscoverSearch *search)
{
    if (!search)
        return true;
    for (const auto &strategy : search->strategies) {
        if (strategy->canRepeatSearch())
            strategy->search();
    }
    return false;
}

void DiscoverSearch::stop()
{
    started = false;
    timer.reset();
    for (const auto &strategy : strategies) {
        // Disconnecting first keeps anything a strategy reports while it stops from being merged
        // or passed on.
        disconnect(strategy.get(), &DiscoverSearchStrategy::discoverService, this, &DiscoverSearch::onDiscoverService);
        strategy->stopKeepAliveCheck();
    }
}

FindDiscoverServiceInfo DiscoverSearch::findService(const QString &uuid) const
{
    const auto it = foundServices.constFind(uuid);
    // An unknown uuid gives a default record with state -1, port 0 and an empty address, so
    // callers can tell it from a found service.
    return it == foundServices.constEnd() ? FindDiscoverServiceInfo() : it->info;
}

bool DiscoverSearch::hasService(const QString &uuid, qint32 type) const
{
    const auto it = foundServices.constFind(uuid);
    const quint64 bits = quint64(qint64(type));
    // Every bit of type must be set, not just one. A type of 0 is therefore true for any known
    // uuid.
    return it != foundServices.constEnd() && (it->strategyMask & bits) == bits;
}

void DiscoverSearch::decryptDataItem(const QMap<qint32, QByteArray> &source, qint32 key, FindDiscoverServiceInfo &target)
{
    const auto it = source.constFind(key);
    // A missing item is stored as an empty array, so the key exists in the target either way.
    target.datas[key] = it == source.constEnd() ? QByteArray() : Nearfield::decryptWithBuiltinKey(it.value());
}

void DiscoverSearch::onDiscoverService(qulonglong type, Discover::FindDiscoverServiceInfo report)
{
    DISCOVER_LOG(QStringLiteral("find service name = %1, state = %2, search type = %3")
                     .arg(escapedForLog(report.serviceName))
                     .arg(report.state)
                     .arg(type));
    auto entry = foundServices.find(report.uuid);
    const bool known = entry != foundServices.end();
    switch (report.state) {
    case 2:
        if (!known) {
            // The limit applies to new uuids only; known services are still updated when the table
            // is full. The log line is written once, then again only after a removal has made room
            // and the table has refilled.
            if (foundServices.size() >= kMaxServicesPerSearch) {
                if (!capReported)
                    DISCOVER_LOG(QStringLiteral("search %1 holds %2 services: new ones are dropped")
                                     .arg(searchId)
                                     .arg(kMaxServicesPerSearch));
                capReported = true;
                return;
            }
            FindDiscoverServiceInfo copy = report;
            copy.state = 2;
            copy.searchId = searchId;
            // The incoming items are still encrypted, so they are dropped and only item 0 is put
            // back, decrypted.
            copy.datas.clear();
            decryptDataItem(report.datas, 0, copy);
            FoundServiceItem &item = foundServices[report.uuid];
            item.info = copy;
            Q_EMIT discoverService(type, copy, true);
            item.strategyMask |= type;
        } else {
            // A repeated answer is reported from the stored record, so a differing address in it
            // has no effect here; state 4 carries such changes.
            FindDiscoverServiceInfo copy = entry->info;
            copy.state = 2;
            Q_EMIT discoverService(type, copy, false);
            entry->strategyMask |= type;
        }
        return;
    case 3:
        if (known) {
            entry->info.state = 3;
            Q_EMIT discoverService(type, entry->info, false);
            return;
        }
        break;
    case 0:
    case 1:
        if (known) {
            // With strategies 1 and 8 the mask is 9. A goodbye through 1 leaves 8, so the service
            // stays and changed is false; when 8 loses it too, the mask is 0, the entry goes and
            // changed is true.
            entry->strategyMask &= ~quint64(type);
            if (entry->strategyMask != 0) {
                FindDiscoverServiceInfo copy = entry->info;
                copy.state = report.state;
                Q_EMIT discoverService(type, copy, false);
                return;
            }
            FindDiscoverServiceInfo last = entry->info;
            last.state = report.state;
            // Item 1 joins the item 0 kept from the first answer. It is empty if the report
            // brought none, as after a time-out.
            decryptDataItem(report.datas, 1, last);
            foundServices.erase(entry);
            if (foundServices.size() < kMaxServicesPerSearch)
                capReported = false;
            Q_EMIT discoverService(type, last, true);
            return;
        }
        break;
    case 4:
        if (known) {
            // Only address and port are updated; the stored name, parameters and data stay as
            // first reported.
            entry->info.ip = report.ip;
            entry->info.port = report.port;
            // Routed by its id, whatever the strategy started the report from.
            FindDiscoverServiceInfo moved = report;
            moved.searchId = searchId;
            Q_EMIT discoverService(type, moved, false);
            return;
        }
        break;
    default:
        DISCOVER_LOG(QStringLiteral("state %1 unknown, report dropped").arg(report.state));
        return;
    }
    // Reached by a keep-alive, loss or move of a service not in the table, such as one refused at
    // the limit or already removed.
    DISCOVER_LOG(QStringLiteral("uuid = %1 not found, report dropped").arg(escapedForLog(report.uuid)));
}

} // namespace Discover
