#pragma once

#include <QString>
#include <QStringList>

// Run information of the host's plug-ins. This stand-in only records which modules reported.
class KPluginInfoCollector
{
public:
    static bool collectRunInfoByModuleName(const QString &moduleName);
    static QStringList collectedModuleNames();
};
