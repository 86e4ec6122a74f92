#include "nearfield/core/NearfieldLog_p.h"

#include "platform/tessara/KxLoggerLite.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace Nearfield {

QString qualifiedFunctionName(const char *prettyFunction)
{
    // "void Ns::Cls::fn(const QMap<A, B>&) const" -> "Ns::Cls::fn". The name ends at the
    // first '(' outside template brackets; it starts after the last space at depth 0.
    const int length = int(std::strlen(prettyFunction));
    int depth = 0;
    int end = length;
    for (int i = 0; i < length; ++i) {
        const char c = prettyFunction[i];
        if (c == '<')
            ++depth;
        else if (c == '>' && depth > 0)
            --depth;
        else if (c == '(' && depth == 0) {
            // "operator()" keeps its own parentheses
            if (i >= 8 && std::strncmp(prettyFunction + i - 8, "operator", 8) == 0
                && i + 1 < length && prettyFunction[i + 1] == ')') {
                ++i;
                continue;
            }
            end = i;
            break;
        }
    }
    int start = 0;
    depth = 0;
    for (int i = end - 1; i >= 0; --i) {
        const char c = prettyFunction[i];
        if (c == '>')
            ++depth;
        else if (c == '<' && depth > 0)
            --depth;
        else if ((c == ' ' || c == '*' || c == '&') && depth == 0) {
            start = i + 1;
            break;
        }
    }
    return QString::fromLatin1(prettyFunction + start, end - start);
}

namespace {

const std::wstring &nearfieldLogger()
{
    static const std::wstring name(L"meridel_nearfield");
    return name;
}

const std::wstring &discoverLogger()
{
    static const std::wstring name(L"meridel_discover");
    return name;
}

// Messages carry what peers send (file names, ids): a control character in one must not start
// a line of the log that looks like ours.
QString escapeControls(const QString &message)
{
    const auto isControl = [](QChar c) {
        return c.unicode() < 0x20 || c.unicode() == 0x7f || c.category() == QChar::Other_Control;
    };
    if (std::none_of(message.begin(), message.end(), isControl))
        return message;
    QString escaped;
    for (const QChar c : message) {
        if (isControl(c))
            escaped += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            escaped += c;
    }
    return escaped;
}

void writeLine(const std::wstring &logger, const QString &function, const QString &message)
{
    KxLoggerLite::writeInfo(logger, QStringLiteral("%1 %2").arg(function, escapeControls(message)).toStdWString());
}

} // namespace

bool isNearfieldLogOn()
{
    return KxLoggerLite::isInfoEnabled(nearfieldLogger());
}

bool isDiscoverLogOn()
{
    return KxLoggerLite::isInfoEnabled(discoverLogger());
}

void writeNearfieldLog(const QString &function, const QString &message)
{
    writeLine(nearfieldLogger(), function, message);
}

void writeDiscoverLog(const QString &function, const QString &message)
{
    writeLine(discoverLogger(), function, message);
}

} // namespace Nearfield
