/*
 * Forwards each call to the shared implementation, which queues the work for the discovery thread.
 * The id from a start call comes back before that work has run, and is what the stop and update
 * calls take.
 */
#include "discover/DiscoverController.h"

#include "discover/DiscoverControllerImpl_p.h"

namespace Discover {

DiscoverController::DiscoverController()
    : m_impl(DiscoverControllerImpl::create())
{
}

DiscoverController::DiscoverController(const DiscoverController &other) = default;
DiscoverController &DiscoverController::operator=(const DiscoverController &other) = default;
// Destroying the last copy closes the callbacks and shuts discovery down.
DiscoverController::~DiscoverController() = default;

quint64 DiscoverController::startSearch(const DiscoverSearchInfo &info, const DiscoverSearchCallback &callback)
{
    // Ids count up from 1, so 0 can't be a started search.
    return m_impl ? m_impl->startSearch(info, callback) : 0;
}

quint64 DiscoverController::startService(const DiscoverServiceInfo &info, const DiscoverServiceCallback &callback)
{
    return m_impl ? m_impl->startService(info, callback) : 0;
}

void DiscoverController::stopSearch(quint64 id)
{
    if (m_impl)
        m_impl->stopSearch(id);
}

void DiscoverController::stopService(quint64 id)
{
    if (m_impl)
        m_impl->stopService(id);
}

void DiscoverController::updateService(quint64 id, const DiscoverServiceInfo &info)
{
    if (m_impl)
        m_impl->updateService(id, info);
}

} // namespace Discover
