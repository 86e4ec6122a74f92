#pragma once

#include "discover/TimeoutHandleComponent_p.h"

#include "discover/DiscoverSearchStrategy_p.h"

#include <discover/DiscoverCallbacks.h>

#include <QHash>
#include <QMap>
#include <QObject>

#include <memory>
#include <vector>

namespace Discover {

// One running search on the discovery thread: its strategies and the services they found,
// merged per uuid, with the repeat tick.
class DiscoverSearch : public QObject, public TimeoutHandleComponent<DiscoverSearch>
{
    Q_OBJECT
public:
    DiscoverSearch();
    ~DiscoverSearch() override;

    void init(quint64 id, const DiscoverSearchInfo &info);
    void start();
    void stop();
    FindDiscoverServiceInfo findService(const QString &uuid) const;
    bool hasService(const QString &uuid, qint32 type) const;
    bool isStarted() const { return started; }
    DiscoverSearchInfo getInfo() const { return info; }
    quint64 getSearchId() const { return searchId; }
    int foundCount() const { return foundServices.size(); }
    // The sender address the strategy of type first found uuid at; empty when it holds none.
    QString foundAddress(const QString &uuid, quint64 type) const;
    bool isConfirmed(const QString &uuid) const { return foundServices.value(uuid).confirmed; }
    // The service was seen answering us: it is no longer the first to be evicted.
    void confirm(const QString &uuid);
    const std::vector<std::unique_ptr<DiscoverSearchStrategy>> &getStrategies() const { return strategies; }

    static void decryptDataItem(const QMap<qint32, QByteArray> &source, qint32 key, FindDiscoverServiceInfo &target);
    static bool repeatTick(DiscoverSearch *search);

Q_SIGNALS:
    // changed is true when a service is new or its last strategy has lost it, and false for
    // repeats, keep-alives, moves and partial losses.
    void discoverService(qulonglong type, Discover::FindDiscoverServiceInfo info, bool changed);

public Q_SLOTS:
    void onDiscoverService(qulonglong type, Discover::FindDiscoverServiceInfo report,
                           Discover::ReportOrigin origin = Discover::ReportOrigin());

private:
    struct FoundServiceItem
    {
        quint64 strategyMask = 0;
        FindDiscoverServiceInfo info;
        QString source; // sender address of the report that made the entry
        QMap<quint64, QString> foundAt; // per strategy type
        bool confirmed = true;
        quint64 order = 0;
    };

    // Makes a place for a new service from origin, evicting an unconfirmed service before any
    // confirmed one; false when the newcomer gets none.
    bool makeRoom(const ReportOrigin &origin);
    void evict(const QString &uuid);
    void forgetEntry(const QString &uuid);
    void rebindSource(const QString &uuid, const QString &address);
    void forgetInStrategies(const QString &uuid, quint64 mask);

    DiscoverSearchInfo info;
    std::vector<std::unique_ptr<DiscoverSearchStrategy>> strategies;
    QMap<QString, FoundServiceItem> foundServices;
    // Unconfirmed entries, oldest first, and the uuids each source address holds.
    QMap<quint64, QString> unconfirmedOrder;
    QHash<QString, QStringList> bySource;
    quint64 nextOrder = 0;
    bool sourceCapReported = false;
    bool started = false;
    // Set once the full table has been logged, so that further refusals stay silent.
    bool capReported = false;
    quint64 searchId = 0;
};

} // namespace Discover
