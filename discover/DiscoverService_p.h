#pragma once

#include "discover/TimeoutHandleComponent_p.h"

#include <discover/DiscoverCallbacks.h>

#include <QObject>

#include <memory>
#include <vector>

namespace Discover {

class DiscoverServiceStrategy;

// One announced service on the discovery thread: its strategies, its current record (the
// effective uuid, every data item enciphered) and its notify tick.
class DiscoverService : public QObject, public TimeoutHandleComponent<DiscoverService>
{
    Q_OBJECT
public:
    DiscoverService();
    ~DiscoverService() override;

    void init(quint64 id, const DiscoverServiceInfo &info);
    void startService();
    void stop();
    void updateService(const DiscoverServiceInfo &info);
    void setInfo(const QString &uuid, const DiscoverServiceInfo &info);
    DiscoverServiceInfo getInfo() const { return info; }
    quint64 getServiceId() const { return serviceId; }
    int strategyCount() const { return int(strategies.size()); }

    static bool notifyTick(DiscoverService *service);
    // Whether the record can go on the wire: no CR or LF in what SSDP writes into headers.
    static bool isAnnounceable(const DiscoverServiceInfo &info, QString *why);

Q_SIGNALS:
    void clientComming(qulonglong serviceId, Discover::DiscoverCommingClientInfo client);

public Q_SLOTS:
    void onClientComming(qulonglong type, QString ip);

private:
    DiscoverServiceInfo info;
    std::vector<std::unique_ptr<DiscoverServiceStrategy>> strategies;
    quint64 serviceId = 0;
};

} // namespace Discover
