#pragma once

#include <discover/DiscoverCallbacks.h>

#include <QMap>
#include <QObject>
#include <QPointer>

#include <memory>

namespace Nearfield {
class KTimerHandler;
}

namespace Discover {

class DiscoverSearch;

// Where a report came from: the sender address of its datagram, and whether the service was
// seen answering something we sent it. An empty address binds the report to no source.
struct ReportOrigin
{
    QString address;
    bool confirmed = true;
};

// One way of finding services (SSDP, IP-exhaustive, Bluetooth). Reports every finding through
// updateServiceKeepAlive, which also tracks the liveness of what it found.
class DiscoverSearchStrategy : public QObject
{
    Q_OBJECT
public:
    explicit DiscoverSearchStrategy(quint64 type);
    ~DiscoverSearchStrategy() override;

    void setOwner(DiscoverSearch *search);
    DiscoverSearchInfo getSearchInfo() const;
    quint64 strategyType() const { return type; }

    // The one way a strategy reports: a first answer (2) or a goodbye (0) with isKeepAlive
    // false, a keep-alive (3) with true. Goodbyes and keep-alives count only from the address
    // the service was found at by this strategy.
    void updateServiceKeepAlive(bool isKeepAlive, const FindDiscoverServiceInfo &report,
                                const ReportOrigin &origin = ReportOrigin());
    // False when the search found uuid through this strategy at another address than origin's.
    bool isFromFoundAddress(const QString &uuid, const ReportOrigin &origin);
    // The search let the service go without a report of this strategy's (it was evicted).
    void forgetService(const QString &uuid) { aliveTimers.remove(uuid); }
    void serviceAliveTimeout();
    void stopKeepAliveCheck();
    int trackedServiceCount() const { return aliveTimers.size(); }
    bool isAliveCheckRunning() const;

    virtual void initStrategy() = 0;
    virtual void search() = 0;
    virtual void stop() = 0;
    virtual bool canRepeatSearch() = 0;
    virtual bool needKeepAlive() = 0;

Q_SIGNALS:
    void discoverService(qulonglong type, Discover::FindDiscoverServiceInfo info, Discover::ReportOrigin origin);

protected:
    QPointer<DiscoverSearch> owner;
    std::unique_ptr<Nearfield::KTimerHandler> checkTimer;
    quint64 type = 0;
    // uuid -> when it was last heard (first online report or last keep-alive), in ms of
    // DiscoverTimings::nowMs.
    QMap<QString, qint64> aliveTimers;

private:
    bool strangerLogged = false;
};

} // namespace Discover
