#include "platform/tessara/KxLoggerLite.h"

#include <QLoggingCategory>
#include <QString>

namespace {
Q_LOGGING_CATEGORY(nearfieldCategory, "meridel_nearfield", QtInfoMsg)
Q_LOGGING_CATEGORY(discoverCategory, "meridel_discover", QtInfoMsg)
Q_LOGGING_CATEGORY(otherCategory, "meridel_other", QtInfoMsg)

const QLoggingCategory &categoryFor(const std::wstring &loggerName)
{
    if (loggerName == L"meridel_nearfield")
        return nearfieldCategory();
    if (loggerName == L"meridel_discover")
        return discoverCategory();
    return otherCategory();
}
} // namespace

bool KxLoggerLite::isInfoEnabled(const std::wstring &loggerName)
{
    return categoryFor(loggerName).isInfoEnabled();
}

void KxLoggerLite::writeInfo(const std::wstring &loggerName, const std::wstring &line)
{
    const QLoggingCategory &category = categoryFor(loggerName);
    if (category.isInfoEnabled())
        QMessageLogger(nullptr, 0, nullptr, category.categoryName()).info().noquote()
            << QString::fromStdWString(line);
}
