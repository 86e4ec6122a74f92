#include "nearfield/core/NearfieldFormats_p.h"

#include <QDir>
#include <QHostAddress>

#include <algorithm>

namespace Nearfield {

namespace {
bool isPlainNameByte(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.'
        || c == '_' || c == '-';
}

// Injective ('%' itself is encoded), and never yields a separator.
QString encodeFileNamePart(const QString &text)
{
    static const char hex[] = "0123456789ABCDEF";
    // Most parts need no escape at all: shared as they are, without a copy.
    const auto plain = [](QChar c) { return c.unicode() < 0x80 && isPlainNameByte(uchar(c.unicode())); };
    if (std::all_of(text.cbegin(), text.cend(), plain))
        return text;
    const QByteArray utf8 = text.toUtf8();
    QString encoded;
    encoded.reserve(utf8.size());
    for (const char byte : utf8) {
        const auto c = static_cast<unsigned char>(byte);
        if (isPlainNameByte(c)) {
            encoded.append(QLatin1Char(char(c)));
        } else {
            encoded.append(QLatin1Char('%'));
            encoded.append(QLatin1Char(hex[c >> 4]));
            encoded.append(QLatin1Char(hex[c & 0x0f]));
        }
    }
    return encoded;
}

bool isOnlyDots(const QString &text)
{
    for (const QChar c : text) {
        if (c != QLatin1Char('.'))
            return false;
    }
    return true;
}
} // namespace

QString getContinueConfigPath(const QString &configDir, const QString &ownerId, const QString &kind)
{
    if (configDir.isEmpty() || ownerId.isEmpty() || isOnlyDots(ownerId) || kind.isEmpty())
        return QString();
    const QString path = configDir + QLatin1Char('/') + encodeFileNamePart(ownerId) + QLatin1Char('_')
                         + encodeFileNamePart(kind) + QLatin1String(".config");
    return QDir::toNativeSeparators(path);
}

QString makeIpPortKey(const QString &ip, int port)
{
    return QStringLiteral("%1_%2").arg(ip).arg(port);
}

QString makeHandlerKey(int type)
{
    return QStringLiteral("nearfiled=%1").arg(type);
}

bool isSameIp(const QString &first, const QString &second)
{
    if (first.compare(second, Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress a(first);
    const QHostAddress b(second);
    // Two unparsable texts would otherwise compare equal as null addresses.
    if (a.isNull() || b.isNull())
        return false;
    return a.isEqual(b, QHostAddress::ConvertV4MappedToIPv4);
}

namespace {

// Dotted decimal as QHostAddress writes it: four parts of 0 to 255, no leading zeros.
bool isCanonicalIpv4(const QString &ip)
{
    int parts = 0;
    int digits = 0;
    int value = 0;
    for (const QChar c : ip) {
        if (c == QLatin1Char('.')) {
            if (digits == 0 || ++parts > 3)
                return false;
            digits = 0;
            value = 0;
            continue;
        }
        if (c < QLatin1Char('0') || c > QLatin1Char('9') || (digits == 1 && value == 0) || ++digits > 3)
            return false;
        value = value * 10 + (c.unicode() - '0');
        if (value > 255)
            return false;
    }
    return parts == 3 && digits > 0;
}

} // namespace

QString normalisedAddress(const QString &ip)
{
    // Every file a peer sends or takes records its address: the usual one is already written
    // as the parse would write it.
    if (isCanonicalIpv4(ip))
        return ip;
    const QHostAddress address(ip);
    if (address.isNull())
        return ip.trimmed();
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : address.toString();
}

QString emptyString()
{
    return QStringLiteral("");
}

} // namespace Nearfield
