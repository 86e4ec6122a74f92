#pragma once

#include <QLoggingCategory>
#include <QString>
#include <QtGlobal>

// The library's log lines in tests: off unless NEARFIELD_TEST_LOG=1, because a flood test logs
// thousands of them and Qt Test stops printing after 2000 messages, which would hide the
// failure that matters. QT_LOGGING_RULES, when set, still wins over this.
namespace LibraryLog {

inline bool wanted()
{
    return qEnvironmentVariableIntValue("NEARFIELD_TEST_LOG") == 1;
}

inline void setOn(bool on)
{
    QLoggingCategory::setFilterRules(on || wanted() ? QString()
                                                    : QStringLiteral("meridel_nearfield.info=false\n"
                                                                     "meridel_discover.info=false"));
}

// Turns the lines on for a test that reads or ignores them, off again at its end.
class Scope
{
public:
    Scope() { setOn(true); }
    ~Scope() { setOn(false); }
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;
};

} // namespace LibraryLog
