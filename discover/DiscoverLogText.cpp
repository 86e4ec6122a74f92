/*
 * Turns text, datagrams and addresses into the form used in log lines, and tests text for line
 * breaks. The functions keep no state between calls.
 */
#include "discover/DiscoverLogText_p.h"

namespace Discover {

namespace {
constexpr int kLoggedPrefixBytes = 64;
}

QString logSafe(const QString &text)
{
    QString safe;
    safe.reserve(text.size());
    for (const QChar c : text) {
        const ushort code = c.unicode();
        // Covers both control ranges, DEL and the Unicode line and paragraph separators. A line
        // feed becomes \x0a; U+2028 becomes \x2028, as the width of 2 is only a minimum. Doubling
        // the backslash keeps literal text apart from an escape.
        if (code < 0x20 || code == 0x7f || (code >= 0x80 && code < 0xa0) || code == 0x2028 || code == 0x2029)
            safe += QStringLiteral("\\x%1").arg(code, 2, 16, QLatin1Char('0'));
        else if (c == QLatin1Char('\\'))
            safe += QStringLiteral("\\\\");
        else
            safe += c;
    }
    return safe;
}

QString datagramSummary(const QByteArray &bytes)
{
    QString prefix;
    for (const char byte : bytes.left(kLoggedPrefixBytes)) {
        const uchar b = uchar(byte);
        // Bytes from 0x7f up are escaped one by one, so non-ASCII UTF-8 text appears as hex; a
        // backslash becomes \x5c.
        if (b >= 0x20 && b < 0x7f && b != '\\')
            prefix += QLatin1Char(char(b));
        else
            prefix += QStringLiteral("\\x%1").arg(b, 2, 16, QLatin1Char('0'));
    }
    return QStringLiteral("%1 bytes \"%2\"%3")
        .arg(bytes.size())
        .arg(prefix)
        .arg(bytes.size() > kLoggedPrefixBytes ? QStringLiteral("...") : QString());
}

QHostAddress plainAddress(const QHostAddress &address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4 && address.protocol() == QAbstractSocket::IPv6Protocol)
        return QHostAddress(v4);
    return address;
}

QString plainAddressText(const QHostAddress &address)
{
    return plainAddress(address).toString();
}

bool containsLineBreak(const QString &text)
{
    return text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n'));
}

} // namespace Discover
