#include "nearfield/core/NearObjectManager_p.h"

#include "nearfield/core/SingletonAccess_p.h"

namespace Nearfield {

static NearObjectManager *s_instance = nullptr;

NearObjectManager *NearObjectManager::instance()
{
    return singletonInstance(QStringLiteral("NearObjectManager"), s_instance, [] { return new NearObjectManager(); });
}

NearObjectManager::NearObjectManager()
    : m_mainPool(std::make_shared<ObjectPool>())
    , m_otherPool(std::make_shared<ObjectPool>(&m_mutex))
{
}

NearObjectManager::~NearObjectManager() = default;

void NearObjectManager::unInit()
{
    m_mainPool->close();
    m_otherPool->close();
    m_closed.exchange(true);
}

} // namespace Nearfield
