/*
 * Holds the state of one search and connects two layers: strategies below report into
 * onDiscoverService, and the discoverService signal carries merged findings up to the provider.
 * Strategies also read back through it, taking settings from getInfo and the last known address
 * from findService. The members have no lock.
 */
#pragma once

#include "discover/TimeoutHandleComponent_p.h"

#include <discover/DiscoverCallbacks.h>

#include <QMap>
#include <QObject>

#include <memory>
#include <vector>

namespace Discover {

class DiscoverSearchStrategy;

// One running search on the discovery thread: its strategies and the services they found,
// merged per uuid, with the repeat tick.
class DiscoverSearch : public QObject, public TimeoutHandleComponent<DiscoverSearch>
{
    Q_OBJECT
public:
    DiscoverSearch();
    ~DiscoverSearch() override;

    // Called once, before start; a second call would add a second set of strategies.
    void init(quint64 id, const DiscoverSearchInfo &info);
    void start();
    void stop();
    FindDiscoverServiceInfo findService(const QString &uuid) const;
    bool hasService(const QString &uuid, qint32 type) const;
    bool isStarted() const { return started; }
    DiscoverSearchInfo getInfo() const { return info; }
    quint64 getSearchId() const { return searchId; }
    int foundCount() const { return foundServices.size(); }
    const std::vector<std::unique_ptr<DiscoverSearchStrategy>> &getStrategies() const { return strategies; }

    static void decryptDataItem(const QMap<qint32, QByteArray> &source, qint32 key, FindDiscoverServiceInfo &target);
    static bool repeatTick(DiscoverSearch *search);

Q_SIGNALS:
    // changed is true when a service is new or its last strategy has lost it, and false for
    // repeats, keep-alives, moves and partial losses.
    void discoverService(qulonglong type, Discover::FindDiscoverServiceInfo info, bool changed);

public Q_SLOTS:
    void onDiscoverService(qulonglong type, Discover::FindDiscoverServiceInfo report);

private:
    struct FoundServiceItem
    {
        // Type bits of the strategies that currently see the service; the entry is removed when it
        // reaches 0.
        quint64 strategyMask = 0;
        FindDiscoverServiceInfo info;
    };

    DiscoverSearchInfo info;
    std::vector<std::unique_ptr<DiscoverSearchStrategy>> strategies;
    QMap<QString, FoundServiceItem> foundServices;
    bool started = false;
    // Set once the full table has been logged, so that further refusals stay silent.
    bool capReported = false;
    quint64 searchId = 0;
};

} // namespace Discover
