#pragma once

#include <discover/DiscoverCallbacks.h>

#include <QObject>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

namespace Discover {

class DiscoverService;

// The table of running services. Lives on the controller's thread, where the host's client
// callbacks run; its start, stop and update run on the discovery thread.
class DiscoverServiceProvider : public QObject
{
    Q_OBJECT
public:
    DiscoverServiceProvider();
    ~DiscoverServiceProvider() override;

    void startService(quint64 id, const DiscoverServiceInfo &info, const DiscoverServiceCallback &callback);
    void stopService(quint64 id);
    void updateService(quint64 id, const DiscoverServiceInfo &info);
    // Discovery thread, at shutdown: goodbye (when asked) and destruction of every service,
    // so nothing of that thread outlives it.
    void clearAll(bool sayGoodbye);

    // From the moment the host lets the controller go, no callback runs any more.
    void close() { m_closed = true; }

public Q_SLOTS:
    void onClientComming(qulonglong serviceId, Discover::DiscoverCommingClientInfo client);

private:
    struct DiscoverServiceItem
    {
        DiscoverServiceInfo info;
        quint64 id = 0;
        DiscoverServiceCallback callback;
        std::shared_ptr<DiscoverService> service;
    };

    std::atomic<bool> m_closed{false};
    std::mutex m_mutex;
    std::map<quint64, DiscoverServiceItem> services;
};

} // namespace Discover
