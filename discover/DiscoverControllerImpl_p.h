#pragma once

#include <discover/DiscoverCallbacks.h>

#include <QObject>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>

namespace Discover {

class DiscoverControllerImpl;
class DiscoverSearchProvider;
class DiscoverServiceProvider;

// A work item posted to the discovery thread; it runs only while its controller still exists.
struct DiscoverThreadTask
{
    std::function<void()> call;
};

// Receives posted work on the discovery thread.
class DiscoverWorker : public QObject
{
    Q_OBJECT
};

// The next id of any search or service in this process: 1, 2, 3, ...
quint64 nextDiscoverId();

class DiscoverControllerImpl : public QObject, public std::enable_shared_from_this<DiscoverControllerImpl>
{
    Q_OBJECT
public:
    using WorkItem = std::function<void(DiscoverControllerImpl *impl)>;

    // Always through this. The copies it hands out end discovery when the last of them goes;
    // the object itself is deleted off the discovery thread and outside a running callback.
    static std::shared_ptr<DiscoverControllerImpl> create();
    ~DiscoverControllerImpl() override;

    quint64 startSearch(const DiscoverSearchInfo &info, const DiscoverSearchCallback &callback);
    quint64 startService(const DiscoverServiceInfo &info, const DiscoverServiceCallback &callback);
    void stopSearch(quint64 id);
    void stopService(quint64 id);
    void updateService(quint64 id, const DiscoverServiceInfo &info);
    void postTask(WorkItem work);

    // Stops every search and service (goodbyes go out when asked), releases the sockets and
    // ends the discovery thread, waiting for it. Later calls do nothing. Creating thread only.
    void shutdown(bool sayGoodbye);
    // False for a controller made while another one ran, and after shutdown.
    bool isRunning() const { return m_running; }
    // Whether some controller of this process holds the discovery thread and ports; one that
    // was let go inside a callback or on the discovery thread holds them until the event loop
    // of its creating thread deleted it.
    static bool isAnyRunning();
    // From now on no host callback runs.
    void closeCallbacks();
    QThread *discoveryThread() const { return thread.get(); }

    DiscoverServiceProvider *getServiceProvider() const { return serviceProvider.get(); }
    DiscoverSearchProvider *getSearchProvider() const { return searchProvider.get(); }

Q_SIGNALS:
    void run(Discover::DiscoverThreadTask task);

private:
    DiscoverControllerImpl();

    std::unique_ptr<DiscoverServiceProvider> serviceProvider;
    std::unique_ptr<DiscoverSearchProvider> searchProvider;
    std::unique_ptr<QThread> thread;
    std::unique_ptr<DiscoverWorker> worker;
    std::atomic<bool> m_running{false};
};

} // namespace Discover

Q_DECLARE_METATYPE(Discover::DiscoverThreadTask)
