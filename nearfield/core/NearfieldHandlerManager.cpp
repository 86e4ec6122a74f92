#include "nearfield/core/NearfieldHandlerManager.h"

#include "nearfield/core/NearfieldHandlerManagerImpl_p.h"

namespace Nearfield {

NearfieldHandlerManager::NearfieldHandlerManager()
    : m_impl(std::make_shared<NearfieldHandlerManagerImpl>())
{
}

NearfieldHandlerManager::~NearfieldHandlerManager() = default;

bool NearfieldHandlerManager::addHandler(const std::shared_ptr<IMeridelHandlerDelegate> &handler)
{
    return m_impl->add(handler);
}

bool NearfieldHandlerManager::getHandler(const QString &name, void **handler)
{
    if (!handler)
        return false;
    const std::shared_ptr<IMeridelHandlerDelegate> found = m_impl->find(name);
    if (!found)
        return false;
    *handler = found.get();
    return true;
}

NearfieldHandlerManagerImpl *NearfieldHandlerManagerImpl::get(const NearfieldHandlerManager *registry)
{
    return registry ? registry->m_impl.get() : nullptr;
}

bool NearfieldHandlerManagerImpl::add(const std::shared_ptr<IMeridelHandlerDelegate> &handler)
{
    if (!handler)
        return false;
    const QString name = handler->getName();
    if (m_handlers.contains(name))
        return false;
    m_handlers.insert(name, handler);
    return true;
}

std::shared_ptr<IMeridelHandlerDelegate> NearfieldHandlerManagerImpl::find(const QString &name) const
{
    return m_handlers.value(name);
}

} // namespace Nearfield
