#pragma once

#include "nearfield/core/IMeridelHandlerDelegate.h"

#include <QMap>
#include <QString>

#include <memory>

namespace Nearfield {

class NearfieldHandlerManager;

class NearfieldHandlerManagerImpl
{
public:
    static NearfieldHandlerManagerImpl *get(const NearfieldHandlerManager *registry);

    bool add(const std::shared_ptr<IMeridelHandlerDelegate> &handler);
    std::shared_ptr<IMeridelHandlerDelegate> find(const QString &name) const;

private:
    QMap<QString, std::shared_ptr<IMeridelHandlerDelegate>> m_handlers;
};

// The delegate registered under name when it implements T, else empty. The caller holds a
// share, so the delegate stays valid whatever happens to the registry.
template <typename T>
std::shared_ptr<T> findHandler(const NearfieldHandlerManager *registry, const QString &name)
{
    NearfieldHandlerManagerImpl *impl = NearfieldHandlerManagerImpl::get(registry);
    if (!impl)
        return {};
    return std::dynamic_pointer_cast<T>(impl->find(name));
}

} // namespace Nearfield
