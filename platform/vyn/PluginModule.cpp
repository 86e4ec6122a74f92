#include "platform/vyn/PluginModule.h"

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
    if (m_name == QLatin1String(plexor::kModuleName)
        && qstrcmp(symbol, plexor::kCreateNetworkManagerExport) == 0) {
        const plexor::CreateNetworkManagerFunction create = &plexor::createNetworkManager;
        return reinterpret_cast<QFunctionPointer>(create);
    }
    return nullptr;
}

std::shared_ptr<PluginModule> loadPluginModule(const QString &name, const QString &subName)
{
    if (name != QLatin1String(plexor::kModuleName) || !subName.isEmpty())
        return nullptr;
    return std::make_shared<PluginModule>(name);
}

} // namespace vyn
