#pragma once

#include <nearfield/nearfield_export.h>
#include <discover/DiscoverCallbacks.h>

#include <memory>

namespace Nearfield {
class NearfieldManagerImpl;
}

namespace Discover {

class DiscoverControllerImpl;

// Announces this device's services and searches for others. Every call returns at once; the
// work runs on the controller's discovery thread and callbacks come back on the thread that
// made the controller. Copies share one implementation. One controller works per process at a
// time (the discovery ports are fixed); a second one made while the first lives does nothing.
class NEARFIELD_EXPORT DiscoverController
{
public:
    DiscoverController();
    DiscoverController(const DiscoverController &other);
    DiscoverController &operator=(const DiscoverController &other);
    ~DiscoverController();

    // Searches with the methods of info.type (1 SSDP, 8 the sweep of this machine's /24) for
    // info.serviceName; any thread. The id of the new search, 0 when nothing was started (no
    // method, or this controller is not the process's working one). The callback runs on the
    // thread that made the controller with the method's type bit, the service and whether it changed, for
    // every report: state 2 online, 3 still alive, 4 moved, 0 goodbye, 1 silent past the
    // keep-alive time-out. Reports repeat; a host shows changes.
    quint64 startSearch(const DiscoverSearchInfo &info, const DiscoverSearchCallback &callback);
    // Announces info (name, address, port, data items) with its methods, repeating every
    // notifyInterval ms; any thread. The id, 0 when nothing was started. The callback runs on the
    // thread that made the controller for each client that reached the service.
    quint64 startService(const DiscoverServiceInfo &info, const DiscoverServiceCallback &callback);
    // Ends a search, or a service with its goodbye; any thread; an unknown id does nothing.
    void stopSearch(quint64 id);
    void stopService(quint64 id);
    // Changes what a running service announces (its address, port, data); any thread.
    void updateService(quint64 id, const DiscoverServiceInfo &info);

private:
    friend class Nearfield::NearfieldManagerImpl;
    std::shared_ptr<DiscoverControllerImpl> m_impl;
};

} // namespace Discover
