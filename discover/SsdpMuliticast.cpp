#include "discover/SsdpMuliticast_p.h"

#include "discover/DiscoverKeys_p.h"
#include "discover/DiscoverText_p.h"
#include "discover/DiscoverUdpPackage_p.h"
#include "nearfield/core/NearfieldLog_p.h"

namespace Discover {

namespace {

// The target's version: the decimal text of the unsigned 64-bit 1.
const QString kTargetVersion = QString::number(quint64(1));

void appendLine(QByteArray &message, const QString &line)
{
    message += line.toUtf8();
    message += "\r\n";
}

QString itemText(const DiscoverServiceInfo &info, qint32 key)
{
    return QString::fromUtf8(info.datas.value(key));
}

// The field of the record that would break a header line, or empty. Data items travel as
// header text too.
QString unsafeField(const DiscoverServiceInfo &info, qint32 itemKey)
{
    const QString field = serviceFieldWithLineBreak(info);
    if (!field.isEmpty())
        return field;
    if (itemKey >= 0 && hasLineBreak(itemText(info, itemKey)))
        return QStringLiteral("data item %1").arg(itemKey);
    return QString();
}

QString lineBreakReason(const QString &field, const char *message)
{
    return field.isEmpty() ? QString()
                           : QStringLiteral("%1 refused: line break in %2").arg(QLatin1String(message), field);
}

QString sizeReason(const QByteArray &message, const char *name)
{
    if (message.size() <= kMaxDiscoverDatagramSize)
        return QString();
    return QStringLiteral("%1 refused: %2 bytes exceed %3 bytes")
        .arg(QLatin1String(name))
        .arg(message.size())
        .arg(kMaxDiscoverDatagramSize);
}

} // namespace

// Logs the reason under the calling builder's name and refuses the message.
#define SSDP_REFUSE_IF(reason)                                                                     \
    do {                                                                                           \
        const QString refusal = (reason);                                                          \
        if (!refusal.isEmpty()) {                                                                  \
            DISCOVER_LOG(refusal);                                                                 \
            return QByteArray();                                                                   \
        }                                                                                          \
    } while (false)

QByteArray SsdpMuliticast::buildRequest(int kind, const DiscoverSearchInfo &info)
{
    return kind == SsdpRequestMSearch ? buildMSearch(info) : QByteArray();
}

QByteArray SsdpMuliticast::buildAnnouncement(int kind, const DiscoverServiceInfo &info)
{
    switch (kind) {
    case SsdpAnnouncementResponse: return buildResponse(info);
    case SsdpAnnouncementAlive: return buildAlive(info);
    case SsdpAnnouncementByebye: return buildByebye(info);
    default: return QByteArray();
    }
}

QByteArray SsdpMuliticast::buildMSearch(const DiscoverSearchInfo &info)
{
    SSDP_REFUSE_IF(lineBreakReason(hasLineBreak(info.serviceName) ? QStringLiteral("serviceName") : QString(),
                                   "M-SEARCH"));
    QByteArray message;
    appendLine(message, Keys::SsdpMSearchLine);
    appendLine(message, QStringLiteral("ST: urn:%1:%2").arg(info.serviceName, kTargetVersion));
    appendLine(message, QStringLiteral("HOST: %1:%2").arg(Keys::SsdpGroup, QString::number(kSsdpPort)));
    appendLine(message, QStringLiteral("MAN: %1").arg(Keys::SsdpDiscover));
    appendLine(message, QStringLiteral("USER-AGENT: Windows"));
    SSDP_REFUSE_IF(sizeReason(message, "M-SEARCH"));
    return message;
}

QByteArray SsdpMuliticast::buildResponse(const DiscoverServiceInfo &info)
{
    SSDP_REFUSE_IF(lineBreakReason(unsafeField(info, 0), "200 OK"));
    QByteArray message;
    appendLine(message, Keys::SsdpAnswerLine);
    appendLine(message, QStringLiteral("LOCATION: %1:%2").arg(info.ip, QString::number(info.port)));
    appendLine(message, QStringLiteral("CACHE-CONTROL: max-age=1800"));
    appendLine(message, QStringLiteral("SERVER: windows"));
    appendLine(message, Keys::SsdpUniqueNamePrefix + info.uuid);
    appendLine(message, QStringLiteral("%1%2:%3").arg(Keys::SsdpSearchTargetPrefix, info.serviceName, kTargetVersion));
    appendLine(message, Keys::SsdpInformationPrefix + itemText(info, 0));
    SSDP_REFUSE_IF(sizeReason(message, "200 OK"));
    return message;
}

QByteArray SsdpMuliticast::buildAlive(const DiscoverServiceInfo &info)
{
    QByteArray message = buildNotifyHead(info, Keys::SsdpAlive);
    if (message.isEmpty())
        return message;
    appendLine(message, QStringLiteral("%1%2:%3").arg(Keys::SsdpLocationPrefix, info.ip, QString::number(info.port)));
    SSDP_REFUSE_IF(sizeReason(message, "NOTIFY alive"));
    return message;
}

QByteArray SsdpMuliticast::buildByebye(const DiscoverServiceInfo &info)
{
    SSDP_REFUSE_IF(lineBreakReason(unsafeField(info, 1), "NOTIFY byebye"));
    QByteArray message = buildNotifyHead(info, Keys::SsdpByebye);
    if (message.isEmpty())
        return message;
    appendLine(message, Keys::SsdpInformationPrefix + itemText(info, 1));
    SSDP_REFUSE_IF(sizeReason(message, "NOTIFY byebye"));
    return message;
}

QByteArray SsdpMuliticast::buildNotifyHead(const DiscoverServiceInfo &info, const QString &nts)
{
    const QString field = hasLineBreak(nts) ? QStringLiteral("NTS") : unsafeField(info, -1);
    SSDP_REFUSE_IF(lineBreakReason(field, "NOTIFY"));
    QByteArray message;
    appendLine(message, Keys::SsdpNotifyLine);
    appendLine(message, QStringLiteral("NT: %1:%2").arg(info.serviceName, kTargetVersion));
    appendLine(message, QStringLiteral("HOST: %1:%2").arg(Keys::SsdpGroup, QString::number(kSsdpPort)));
    appendLine(message, Keys::SsdpNotificationSubtypePrefix + nts);
    appendLine(message, Keys::SsdpUniqueNamePrefix + info.uuid);
    return message;
}

} // namespace Discover
