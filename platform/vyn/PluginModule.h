#pragma once

#include <QString>
#include <QtGlobal>

#include <memory>

namespace vyn {

// A plug-in module of the host. The plug-ins this library needs are compiled in, so a module
// is a table of exports; nothing is loaded from a search path.
class PluginModule
{
public:
    explicit PluginModule(const QString &name);
    QString name() const;
    // The export by name, or null; callers cast it to the export's own function type.
    QFunctionPointer resolve(const char *symbol) const;

private:
    QString m_name;
};

// The module for name ("plexor"; the second name selects a sub-module, empty for the main
// one), or none when there is no such module.
std::shared_ptr<PluginModule> loadPluginModule(const QString &name, const QString &subName);

} // namespace vyn
