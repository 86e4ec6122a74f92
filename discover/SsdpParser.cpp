#include "discover/SsdpParser_p.h"

#include "discover/DiscoverKeys_p.h"

namespace Discover {

namespace {

const QString kLineEnd = QStringLiteral("\r\n");

// The two parts of a value of the form a:b, or false when it has more or fewer.
bool splitPair(const QString &value, QString *first, QString *second)
{
    const QStringList parts = value.split(QLatin1Char(':'), Qt::KeepEmptyParts, Qt::CaseSensitive);
    if (parts.size() != 2)
        return false;
    *first = parts.at(0);
    *second = parts.at(1);
    return true;
}

bool isAsciiDigits(const QString &text)
{
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

// A decimal port: 0 when the text is not a number, false when the number exceeds 65535.
bool readPortText(const QString &text, quint16 *port)
{
    bool ok = false;
    const qulonglong number = text.toULongLong(&ok, 10);
    if (!ok) {
        // Digits that overflow 64 bits are a number all the same, and far too large.
        if (isAsciiDigits(text.trimmed()))
            return false;
        *port = 0;
        return true;
    }
    if (number > 65535)
        return false;
    *port = quint16(number);
    return true;
}

} // namespace

QStringList ssdpMessageLines(const QByteArray &datagram)
{
    return QString::fromUtf8(datagram).split(kLineEnd, Qt::KeepEmptyParts);
}

QString ssdpHeaderValue(const QStringList &lines, const QString &prefix)
{
    for (const QString &line : lines) {
        if (line.startsWith(prefix, Qt::CaseInsensitive))
            return line.mid(prefix.size());
    }
    return QString();
}

bool ssdpIsMessageKind(const QStringList &lines, int kind)
{
    if (lines.isEmpty())
        return false;
    switch (kind) {
    case SsdpMessageAnswer: return lines.first().startsWith(Keys::SsdpAnswerLine, Qt::CaseSensitive);
    case SsdpMessageMSearch: return lines.first().startsWith(Keys::SsdpMSearchLine, Qt::CaseSensitive);
    case SsdpMessageNotify: return lines.first().startsWith(Keys::SsdpNotifyLine, Qt::CaseSensitive);
    default: return false;
    }
}

bool ssdpMatchNts(const QStringList &lines, const QString &text)
{
    const QString value = ssdpHeaderValue(lines, Keys::SsdpNotificationSubtypePrefix);
    return !value.isEmpty() && value.compare(text, Qt::CaseInsensitive) == 0;
}

bool ssdpMatchTarget(const QStringList &lines, const QString &serviceName, const QString &prefix)
{
    const QString value = ssdpHeaderValue(lines, prefix);
    const QString target = QStringLiteral("%1:%2").arg(serviceName, QString::number(quint64(1)));
    return !value.isEmpty() && value.compare(target, Qt::CaseInsensitive) == 0;
}

bool ssdpHostPort(const QStringList &lines, const QString &prefix, QString *output)
{
    QString name;
    QString rest;
    if (!output || !splitPair(ssdpHeaderValue(lines, prefix), &name, &rest))
        return false;
    *output = name;
    return true;
}

bool ssdpReadLocation(const QStringList &lines, QString *address, quint16 *port)
{
    QString host;
    QString portText;
    quint16 number = 0;
    if (!address || !port || !splitPair(ssdpHeaderValue(lines, Keys::SsdpLocationPrefix), &host, &portText)
        || !readPortText(portText, &number))
        return false;
    *address = host;
    *port = number;
    return true;
}

bool ssdpReadServiceInfo(const QStringList &lines, int dataKey, FindDiscoverServiceInfo *info)
{
    if (!info)
        return false;
    ssdpReadLocation(lines, &info->ip, &info->port);
    if (!ssdpHostPort(lines, Keys::SsdpSearchTargetPrefix, &info->serviceName))
        ssdpHostPort(lines, Keys::SsdpNotificationTargetPrefix, &info->serviceName);
    info->datas.insert(dataKey, ssdpHeaderValue(lines, Keys::SsdpInformationPrefix).toUtf8());
    info->uuid = ssdpHeaderValue(lines, Keys::SsdpUniqueNamePrefix);
    return true;
}

} // namespace Discover
