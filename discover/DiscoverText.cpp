/*
 * Checks and rewrites text for two uses: finding line breaks in record fields that become header
 * lines, and making network input printable in a log. Both log functions cut their input first and
 * then escape what is left, so the limits count input characters or bytes and the result can be
 * longer.
 */
#include "discover/DiscoverText_p.h"

namespace Discover {

namespace {

void appendEscaped(QString &out, uint code)
{
    switch (code) {
    case '\r': out += QLatin1String("\\r"); return;
    case '\n': out += QLatin1String("\\n"); return;
    case '\t': out += QLatin1String("\\t"); return;
    case '\\': out += QLatin1String("\\\\"); return;
    default: break;
    }
    if (code < 0x100)
        out += QStringLiteral("\\x%1").arg(code, 2, 16, QLatin1Char('0'));
    else
        out += QStringLiteral("\\u%1").arg(code, 4, 16, QLatin1Char('0'));
}

// C0 and C1 controls, DEL, and the line and paragraph separators that a log viewer breaks at.
bool isControl(QChar c)
{
    const ushort code = c.unicode();
    return code < 0x20 || (code >= 0x7f && code < 0xa0) || code == 0x2028 || code == 0x2029;
}

} // namespace

bool hasLineBreak(const QString &text)
{
    return text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n'));
}

QString serviceFieldWithLineBreak(const DiscoverServiceInfo &info)
{
    if (hasLineBreak(info.serviceName))
        return QStringLiteral("serviceName");
    if (hasLineBreak(info.uuid))
        return QStringLiteral("uuid");
    if (hasLineBreak(info.ip))
        return QStringLiteral("ip");
    return QString();
}

QString escapedForLog(const QString &text)
{
    QString out;
    const int shown = qMin(text.size(), kMaxLoggedChars);
    out.reserve(shown + 16);
    for (int i = 0; i < shown; ++i) {
        const QChar c = text.at(i);
        // The backslash is escaped as well, so a backslash followed by "n" in the input can't be
        // mistaken for an escaped line feed.
        if (isControl(c) || c == QLatin1Char('\\'))
            appendEscaped(out, c.unicode());
        else
            out += c;
    }
    if (shown < text.size())
        out += QStringLiteral("... (%1 characters)").arg(text.size());
    return out;
}

QString datagramForLog(const QByteArray &datagram)
{
    QString prefix;
    const int shown = qMin(datagram.size(), kMaxLoggedDatagramBytes);
    for (int i = 0; i < shown; ++i) {
        const uchar byte = uchar(datagram.at(i));
        // Works on bytes, not characters, so each byte of a multi-byte UTF-8 sequence appears as
        // its own \x escape.
        if (byte >= 0x20 && byte < 0x7f && byte != '\\' && byte != '"')
            prefix += QLatin1Char(char(byte));
        else if (byte == '"')
            prefix += QLatin1String("\\\"");
        else
            appendEscaped(prefix, byte);
    }
    // The prefix and the tail go in through one two-argument arg() call, so a "%3" inside the
    // datagram's text is not taken for a placeholder.
    return QStringLiteral("%1 bytes \"%2\"%3")
        .arg(datagram.size())
        .arg(prefix, shown < datagram.size() ? QStringLiteral("...") : QString());
}

} // namespace Discover
