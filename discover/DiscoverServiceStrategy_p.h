#pragma once

#include <discover/DiscoverCallbacks.h>

#include <QObject>
#include <QPointer>

namespace Discover {

class DiscoverService;

// One way of announcing a service (SSDP, IP-exhaustive, Bluetooth). Lives on the discovery
// thread with its service and reads the service's current record whenever it announces.
class DiscoverServiceStrategy : public QObject
{
    Q_OBJECT
public:
    explicit DiscoverServiceStrategy(quint64 type);
    ~DiscoverServiceStrategy() override;

    void setOwner(DiscoverService *service);
    DiscoverServiceInfo getServiceInfo() const;
    void reportClient(const QString &ip);
    quint64 strategyType() const { return type; }

    virtual void initStrategy() = 0;
    virtual void start() = 0;
    virtual void quit() = 0;
    virtual void notify() = 0;
    virtual bool needNotify() = 0;
    virtual QString typeName() = 0;

Q_SIGNALS:
    void clientComming(qulonglong type, QString ip);

protected:
    QPointer<DiscoverService> owner;
    quint64 type = 0;
};

} // namespace Discover
