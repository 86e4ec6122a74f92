/*
 * Keeps two maps from a strategy type bit to the function that builds its search or service
 * strategy. Creators are registered first; a search then reads searchTypes, tests each type
 * against its own mask and asks createSearchStrategy for those that match. Registration and lookup
 * both form the key with typeKey, so they meet at the same entry. One mutex guards both maps,
 * since threads share the single instance.
 */
#include "discover/DiscoverFactory_p.h"

#include "discover/DiscoverSearchStrategy_p.h"
#include "discover/DiscoverServiceStrategy_p.h"
#include "nearfield/core/SingletonAccess_p.h"

namespace Discover {

namespace {
DiscoverFactory *s_factory = nullptr;

// A 32-bit type widens by sign extension: -1 is every bit.
quint64 typeKey(qint32 type)
{
    return quint64(qint64(type));
}

template <typename Map>
QList<quint64> keysWithCreator(const Map &creators)
{
    QList<quint64> types;
    for (const auto &entry : creators) {
        // An entry can hold an empty function, which could build nothing, so its type is not
        // listed.
        if (entry.second)
            types.append(entry.first);
    }
    return types;
}
} // namespace

DiscoverFactory *DiscoverFactory::instance()
{
    return Nearfield::singletonInstance<DiscoverFactory>(QStringLiteral("DiscoverFactory"), s_factory,
                                                         [] { return new DiscoverFactory; });
}

DiscoverFactory::~DiscoverFactory() = default;

void DiscoverFactory::registerSearchCreator(qint32 type, SearchCreator creator)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // emplace leaves an existing entry alone, so registering the same types again for a later
    // controller changes nothing.
    searchCreators.emplace(typeKey(type), std::move(creator));
}

void DiscoverFactory::registerServiceCreator(qint32 type, ServiceCreator creator)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    serviceCreators.emplace(typeKey(type), std::move(creator));
}

std::unique_ptr<DiscoverSearchStrategy> DiscoverFactory::createSearchStrategy(qint32 type) const
{
    SearchCreator creator;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = searchCreators.find(typeKey(type));
        if (it == searchCreators.end())
            return nullptr;
        // The creator is copied and called after the lock is released: std::mutex is not
        // recursive, so a creator that used the factory would otherwise deadlock.
        creator = it->second;
    }
    return creator ? creator() : nullptr;
}

std::unique_ptr<DiscoverServiceStrategy> DiscoverFactory::createServiceStrategy(qint32 type) const
{
    ServiceCreator creator;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = serviceCreators.find(typeKey(type));
        if (it == serviceCreators.end())
            return nullptr;
        creator = it->second;
    }
    return creator ? creator() : nullptr;
}

QList<quint64> DiscoverFactory::searchTypes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return keysWithCreator(searchCreators);
}

QList<quint64> DiscoverFactory::serviceTypes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return keysWithCreator(serviceCreators);
}

} // namespace Discover
