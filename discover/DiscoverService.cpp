/*
 * Runs one announced service: it keeps the current record, creates the strategies that the
 * record's type asks for and drives their repeated announcements from a timer. init() must come
 * first, since it stores the record and fills the strategy list that startService(), the tick and
 * stop() walk. Strategies read the record back through their owner, so setInfo() finishes
 * enciphering the data items before a strategy can see them, and an update goes out the next time
 * a strategy announces. A client found by a strategy travels up as a signal and gains the service
 * id here.
 */
#include "discover/DiscoverService_p.h"

#include "discover/DiscoverFactory_p.h"
#include "discover/DiscoverAddress_p.h"
#include "discover/DiscoverText_p.h"
#include "discover/DiscoverServiceStrategy_p.h"
#include "discover/DiscoverTimings_p.h"
#include "discover/DiscoverUdpPackage_p.h"
#include "nearfield/core/NearfieldAesCbc_p.h"
#include "nearfield/core/NearfieldLog_p.h"

#include <QUuid>

namespace Discover {

namespace {
// What a datagram carries besides the data item: the frame, the JSON members and their
// texts, with room to spare.
int datagramOverhead(const DiscoverServiceInfo &info)
{
    // Counted in UTF-8 bytes, as the texts are sent, not in characters: an "é" is one character
    // but two bytes.
    return 256 + info.serviceName.toUtf8().size() + info.ip.toUtf8().size() + info.uuid.toUtf8().size();
}
} // namespace

// Turns a requested interval into one a timer may use. With the default floor of 1000 ms, 250
// becomes 1000, 5000 stays 5000, and 0 or a negative value gives -1, which startService() takes as
// no repeating at all.
int effectiveRepeatInterval(int requestedMs, const QString &what)
{
    if (requestedMs <= 0)
        return -1;
    const int floorMs = DiscoverTimings::minRepeatIntervalMs.load();
    if (requestedMs < floorMs) {
        Nearfield::writeDiscoverLog(what, QStringLiteral("interval %1 ms raised to %2 ms").arg(requestedMs).arg(floorMs));
        return floorMs;
    }
    return requestedMs;
}

DiscoverService::DiscoverService() = default;

DiscoverService::~DiscoverService()
{
    info = DiscoverServiceInfo();
    strategies.clear();
    timer.reset();
}

// Writes the reason only when it returns false, so the pointer must be valid whenever a field can
// fail.
bool DiscoverService::isAnnounceable(const DiscoverServiceInfo &record, QString *why)
{
    const QString field = serviceFieldWithLineBreak(record);
    if (field.isEmpty())
        return true;
    *why = QStringLiteral("%1 holds a line break").arg(field);
    return false;
}

void DiscoverService::init(quint64 id, const DiscoverServiceInfo &record)
{
    serviceId = id;
    QString uuid = record.uuid;
    if (uuid.isEmpty())
        uuid = QUuid::createUuid().toString().remove(QLatin1Char('{')).remove(QLatin1Char('}')).remove(QLatin1Char('-'));
    // The record has to be in place before the strategies are created, because setOwner() runs
    // their initStrategy(), which may already read it.
    setInfo(uuid, record);

    QString typeList;
    DiscoverFactory *factory = DiscoverFactory::instance();
    const quint64 mask = quint64(qint64(record.type));
    for (const quint64 strategyType : factory->serviceTypes()) {
        // The type is a set of bits, and a strategy is created when all of its own bits are
        // present: 9 selects strategies 1 and 8 and skips 2.
        if ((mask & strategyType) != strategyType) {
            DISCOVER_LOG(QStringLiteral("no support service type = %1").arg(strategyType));
            continue;
        }
        std::unique_ptr<DiscoverServiceStrategy> strategy = factory->createServiceStrategy(qint32(strategyType));
        if (!strategy)
            continue;
        typeList += QStringLiteral("%1 |").arg(strategy->typeName());
        strategy->setOwner(this);
        connect(strategy.get(), &DiscoverServiceStrategy::clientComming, this, &DiscoverService::onClientComming);
        strategies.push_back(std::move(strategy));
    }
    if (strategies.empty())
        DISCOVER_LOG(QStringLiteral("can't create service type s= %1").arg(record.type));
    DISCOVER_LOG(QStringLiteral("start service with type = %1").arg(typeList));
}

void DiscoverService::startService()
{
    DISCOVER_LOG(QStringLiteral("start service"));
    for (const auto &strategy : strategies)
        strategy->start();
    const int intervalMs = effectiveRepeatInterval(info.notifyInterval, QStringLiteral("Discover::DiscoverService::startService"));
    if (intervalMs > 0)
        startTimeoutCheck(&DiscoverService::notifyTick, intervalMs);
}

// One repeat of the announcement. Returning false keeps the timer going; true ends it, as when
// there is no service to act on.
bool DiscoverService::notifyTick(DiscoverService *service)
{
    if (!service)
        return true;
    for (const auto &strategy : service->strategies) {
        if (strategy->needNotify())
            strategy->notify();
    }
    DISCOVER_LOG(QStringLiteral("time out handle boradcast notify"));
    return false;
}

void DiscoverService::stop()
{
    // The tick ends first, so no announcement can follow the farewell that a strategy sends in
    // quit().
    timer.reset();
    for (const auto &strategy : strategies)
        strategy->quit();
}

void DiscoverService::updateService(const DiscoverServiceInfo &record)
{
    // This must be a copy: setInfo() takes the uuid by reference and overwrites the whole info
    // member before it stores the uuid.
    const QString uuid = info.uuid;
    if (!record.uuid.isEmpty())
        DISCOVER_LOG(QStringLiteral("starting service can't change the uuid, uuid = %1").arg(uuid));
    setInfo(uuid, record);
}

void DiscoverService::setInfo(const QString &uuid, const DiscoverServiceInfo &record)
{
    info = record;
    info.uuid = uuid;
    QMap<qint32, QByteArray> sealed;
    for (auto it = record.datas.constBegin(); it != record.datas.constEnd(); ++it) {
        const QByteArray cipherText = Nearfield::encryptWithBuiltinKey(it.value());
        // An empty item that enciphers to nothing is still kept; only a non-empty one without
        // cipher text counts as failed.
        if (cipherText.isEmpty() && !it.value().isEmpty())
            continue; // no key configured (logged by the cipher helper): the item is not sent
        // The enciphered size counts, not the plain one. With a 10-byte name, a 12-byte ip and a
        // 32-byte uuid the overhead is 310, so up to 59690 bytes of cipher text pass.
        if (cipherText.size() + datagramOverhead(info) > kMaxDiscoverDatagramSize) {
            DISCOVER_LOG(QStringLiteral("data item %1 of %2 bytes refused: a datagram would exceed %3 bytes")
                             .arg(it.key())
                             .arg(it.value().size())
                             .arg(kMaxDiscoverDatagramSize));
            continue;
        }
        sealed.insert(it.key(), cipherText);
    }
    info.datas = sealed;
}

void DiscoverService::onClientComming(qulonglong strategyType, QString ip)
{
    DiscoverCommingClientInfo client;
    client.type = strategyType;
    client.ip = ip;
    client.serviceName = info.serviceName;
    client.uuid = info.uuid;
    Q_EMIT clientComming(serviceId, client);
}

} // namespace Discover
