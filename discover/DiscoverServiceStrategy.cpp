/*
 * Links a strategy to its service: the current record is fetched from the owner on demand, and
 * clients are reported through a signal tagged with the strategy's type.
 */
#include "discover/DiscoverServiceStrategy_p.h"

#include "discover/DiscoverService_p.h"

namespace Discover {

DiscoverServiceStrategy::DiscoverServiceStrategy(quint64 strategyType)
    : type(strategyType)
{
}

DiscoverServiceStrategy::~DiscoverServiceStrategy() = default;

void DiscoverServiceStrategy::setOwner(DiscoverService *service)
{
    owner = service;
    // Runs after the owner is set, so initStrategy() can already use getServiceInfo().
    initStrategy();
}

DiscoverServiceInfo DiscoverServiceStrategy::getServiceInfo() const
{
    // The QPointer turns null once the service is destroyed; callers then get a default record.
    return owner ? owner->getInfo() : DiscoverServiceInfo();
}

void DiscoverServiceStrategy::reportClient(const QString &ip)
{
    Q_EMIT clientComming(type, ip);
}

} // namespace Discover
