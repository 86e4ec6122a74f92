#include "platform/vyn/PluginModule.h"

#include "nearfield/core/NearfieldKeys_p.h"
#include "platform/plexor/INetworkManager.h"

namespace vyn {

PluginModule::PluginModule(const QString &name)
    : m_name(name)
{
}

QString PluginModule::name() const
{
    return m_name;
}

QFunctionPointer PluginModule::resolve(const char *symbol) const
{
    if (!symbol)
        return nullptr;
    if (m_name == Nearfield::Keys::PlexorPlugin
        && QLatin1String(symbol) == Nearfield::Keys::CreateNetworkManager) {
        const plexor::CreateNetworkManagerFunction create = &plexor::createNetworkManager;
        return reinterpret_cast<QFunctionPointer>(create);
    }
    return nullptr;
}

std::shared_ptr<PluginModule> loadPluginModule(const QString &name, const QString &subName)
{
    if (name != Nearfield::Keys::PlexorPlugin || !subName.isEmpty())
        return nullptr;
    return std::make_shared<PluginModule>(name);
}

} // namespace vyn
