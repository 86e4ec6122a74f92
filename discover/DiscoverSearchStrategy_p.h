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
    // false, a keep-alive (3) with true.
    void updateServiceKeepAlive(bool isKeepAlive, const FindDiscoverServiceInfo &report);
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
    void discoverService(qulonglong type, Discover::FindDiscoverServiceInfo info);

protected:
    QPointer<DiscoverSearch> owner;
    std::unique_ptr<Nearfield::KTimerHandler> checkTimer;
    quint64 type = 0;
    // uuid -> when it was last heard (first online report or last keep-alive), in ms of
    // DiscoverTimings::nowMs.
    QMap<QString, qint64> aliveTimers;
};

} // namespace Discover
