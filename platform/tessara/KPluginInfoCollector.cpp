#include "platform/tessara/KPluginInfoCollector.h"

#include <mutex>

namespace {
std::mutex s_mutex;
QStringList s_collected;
} // namespace

bool KPluginInfoCollector::collectRunInfoByModuleName(const QString &moduleName)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_collected.append(moduleName);
    return true;
}

QStringList KPluginInfoCollector::collectedModuleNames()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_collected;
}
