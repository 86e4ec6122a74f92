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

    // The id of the new search or service; 0 when nothing was started.
    quint64 startSearch(const DiscoverSearchInfo &info, const DiscoverSearchCallback &callback);
    quint64 startService(const DiscoverServiceInfo &info, const DiscoverServiceCallback &callback);
    void stopSearch(quint64 id);
    void stopService(quint64 id);
    void updateService(quint64 id, const DiscoverServiceInfo &info);

private:
    friend class Nearfield::NearfieldManagerImpl;
    std::shared_ptr<DiscoverControllerImpl> m_impl;
};

} // namespace Discover
