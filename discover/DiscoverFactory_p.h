#pragma once

#include "platform/zentrix/KSingleton.h"

#include <QList>

#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace Discover {

class DiscoverSearchStrategy;
class DiscoverServiceStrategy;

// Maps each strategy type bit to the constructors of its search and service strategies.
// One per process, in the host's singleton registry; the first registration of a type wins.
class DiscoverFactory : public zentrix::KSingleton
{
    Q_OBJECT
public:
    using SearchCreator = std::function<std::unique_ptr<DiscoverSearchStrategy>()>;
    using ServiceCreator = std::function<std::unique_ptr<DiscoverServiceStrategy>()>;

    static DiscoverFactory *instance();
    ~DiscoverFactory() override;

    void registerSearchCreator(qint32 type, SearchCreator creator);
    void registerServiceCreator(qint32 type, ServiceCreator creator);
    std::unique_ptr<DiscoverSearchStrategy> createSearchStrategy(qint32 type) const;
    std::unique_ptr<DiscoverServiceStrategy> createServiceStrategy(qint32 type) const;
    QList<quint64> searchTypes() const;
    QList<quint64> serviceTypes() const;

private:
    DiscoverFactory() = default;

    // Filled from the creating thread, read from the discovery thread of a later controller:
    // a lock costs nothing next to making a strategy.
    mutable std::mutex m_mutex;
    std::map<quint64, SearchCreator> searchCreators;
    std::map<quint64, ServiceCreator> serviceCreators;
};

} // namespace Discover
