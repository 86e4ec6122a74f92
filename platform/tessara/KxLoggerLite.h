#pragma once

#include <string>

// Stand-in for the host's logger: each logger name is one QLoggingCategory, written at
// information level, so a host filters it with QT_LOGGING_RULES like any Qt category.
class KxLoggerLite
{
public:
    static void writeInfo(const std::wstring &loggerName, const std::wstring &line);
    // Whether writeInfo would write for that logger now.
    static bool isInfoEnabled(const std::wstring &loggerName);
};
