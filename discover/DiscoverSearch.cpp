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

QString DiscoverSearch::foundAddress(const QString &uuid, quint64 type) const
{
    const auto it = foundServices.constFind(uuid);
    return it == foundServices.constEnd() ? QString() : it->foundAt.value(type);
}

void DiscoverSearch::confirm(const QString &uuid)
{
    const auto entry = foundServices.find(uuid);
    if (entry == foundServices.end() || entry->confirmed)
        return;
    entry->confirmed = true;
    unconfirmedOrder.remove(entry->order);
}

void DiscoverSearch::forgetInStrategies(const QString &uuid, quint64 mask)
{
    for (const auto &strategy : strategies) {
        if (mask & strategy->strategyType())
            strategy->forgetService(uuid);
    }
}

void DiscoverSearch::rebindSource(const QString &uuid, const QString &address)
{
    const auto entry = foundServices.find(uuid);
    if (entry == foundServices.end())
        return;
    if (!entry->source.isEmpty()) {
        QStringList &held = bySource[entry->source];
        held.removeOne(uuid);
        if (held.isEmpty())
            bySource.remove(entry->source);
    }
    entry->source = address;
    bySource[address].append(uuid);
}

void DiscoverSearch::forgetEntry(const QString &uuid)
{
    const auto entry = foundServices.find(uuid);
    if (entry == foundServices.end())
        return;
    unconfirmedOrder.remove(entry->order);
    if (!entry->source.isEmpty()) {
        QStringList &held = bySource[entry->source];
        held.removeOne(uuid);
        if (held.isEmpty())
            bySource.remove(entry->source);
    }
    foundServices.erase(entry);
    if (foundServices.size() < kMaxServicesPerSearch)
        capReported = false;
}

void DiscoverSearch::evict(const QString &uuid)
{
    const auto entry = foundServices.constFind(uuid);
    if (entry == foundServices.constEnd())
        return;
    // The host was told of it: it hears it is gone, as after a silence.
    FindDiscoverServiceInfo last = entry->info;
    last.state = 1;
    const quint64 mask = entry->strategyMask;
    DISCOVER_LOG(QStringLiteral("unconfirmed uuid = %1 from %2 evicted for a newcomer")
                     .arg(escapedForLog(uuid), escapedForLog(entry->source)));
    forgetEntry(uuid);
    forgetInStrategies(uuid, mask);
    for (quint64 bit = 1; bit != 0 && bit <= mask; bit <<= 1) {
        if (mask & bit) {
            Q_EMIT discoverService(bit, last, true);
            break;
        }
    }
}

bool DiscoverSearch::makeRoom(const ReportOrigin &origin)
{
    if (!origin.address.isEmpty()) {
        const QStringList held = bySource.value(origin.address);
        if (held.size() >= kMaxServicesPerSource) {
            const auto unconfirmed = std::find_if(held.begin(), held.end(),
                                                  [this](const QString &uuid) { return !foundServices.value(uuid).confirmed; });
            if (!origin.confirmed || unconfirmed == held.end()) {
                if (!sourceCapReported)
                    DISCOVER_LOG(QStringLiteral("%1 holds %2 services in search %3: new ones from it are dropped")
                                     .arg(escapedForLog(origin.address))
                                     .arg(kMaxServicesPerSource)
                                     .arg(searchId));
                sourceCapReported = true;
                return false;
            }
            evict(*unconfirmed);
        }
    }
    if (foundServices.size() < kMaxServicesPerSearch)
        return true;
    if (!unconfirmedOrder.isEmpty()) {
        evict(unconfirmedOrder.first());
        return true;
    }
    if (!capReported)
        DISCOVER_LOG(QStringLiteral("search %1 holds %2 services: new ones are dropped").arg(searchId).arg(kMaxServicesPerSearch));
    capReported = true;
    return false;
}

void DiscoverSearch::onDiscoverService(qulonglong type, Discover::FindDiscoverServiceInfo report, Discover::ReportOrigin origin)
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
            if (!makeRoom(origin)) {
                forgetInStrategies(report.uuid, type);
                return;
            }
            FindDiscoverServiceInfo copy = report;
            copy.state = 2;
            copy.searchId = searchId;
            copy.datas.clear();
            decryptDataItem(report.datas, 0, copy);
            FoundServiceItem &item = foundServices[report.uuid];
            item.info = copy;
            item.source = origin.address;
            item.foundAt.insert(type, origin.address);
            item.confirmed = origin.confirmed;
            item.order = ++nextOrder;
            if (!item.confirmed)
                unconfirmedOrder.insert(item.order, report.uuid);
            if (!origin.address.isEmpty())
                bySource[origin.address].append(report.uuid);
            if (bySource.value(origin.address).size() < kMaxServicesPerSource)
                sourceCapReported = false;
            Q_EMIT discoverService(type, copy, true);
            item.strategyMask |= type;
        } else {
            if (origin.confirmed && !entry->confirmed && !origin.address.isEmpty() && entry->source != origin.address) {
                // A stranger named the uuid first; the service seen answering takes its entry.
                rebindSource(report.uuid, origin.address);
                entry->foundAt.insert(type, origin.address);
                entry->info.ip = report.ip;
                entry->info.port = report.port;
            }
            if (origin.confirmed)
                confirm(report.uuid);
            if (!entry->foundAt.contains(type))
                entry->foundAt.insert(type, origin.address);
            // Found before its data items came (they were lost, or it had not seen us yet):
            // they are taken when they come from where it was found.
            if (entry->info.datas.value(0).isEmpty() && !report.datas.value(0).isEmpty()
                && entry->foundAt.value(type) == origin.address)
                decryptDataItem(report.datas, 0, entry->info);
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
            entry->strategyMask &= ~quint64(type);
            if (entry->strategyMask != 0) {
                entry->foundAt.remove(type);
                FindDiscoverServiceInfo copy = entry->info;
                copy.state = report.state;
                Q_EMIT discoverService(type, copy, false);
                return;
            }
            FindDiscoverServiceInfo last = entry->info;
            last.state = report.state;
            decryptDataItem(report.datas, 1, last);
            forgetEntry(report.uuid);
            Q_EMIT discoverService(type, last, true);
            return;
        }
        break;
    case 4:
        if (known) {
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
    DISCOVER_LOG(QStringLiteral("uuid = %1 not found, report dropped").arg(escapedForLog(report.uuid)));
}

} // namespace Discover
