#include "discover/IpExhaustiveDiscoverServiceStrategy_p.h"

#include "discover/DiscoverKeys_p.h"
#include "discover/DiscoverAddress_p.h"
#include "discover/DiscoverText_p.h"
#include "discover/DiscoverTimings_p.h"
#include "discover/ShareDataManager_p.h"
#include "discover/ShareSimpleUdp_p.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "platform/tessara/JsonHelper.h"

namespace Discover {

namespace {
std::string utf8(const QString &text)
{
    return text.toStdString();
}

QByteArray frame(int type, const Json::Value &object)
{
    return buildDiscoverUdpPackage(type, JsonHelper::jsonSerialize(object).toUtf8());
}
} // namespace

// Holds the members that respond and bye-bye share. The callers add the data member themselves,
// because each sends a different item: 0 in a respond, 1 in a bye-bye.
Json::Value buildServiceJson(const DiscoverServiceInfo &info)
{
    Json::Value object(Json::objectValue);
    object[utf8(Keys::Service)] = utf8(info.serviceName);
    object[utf8(Keys::Protocol)] = utf8(Keys::Tcp);
    object[utf8(Keys::Ip)] = utf8(info.ip);
    object[utf8(Keys::Port)] = Json::UInt(info.port);
    object[utf8(Keys::Uuid)] = utf8(info.uuid);
    return object;
}

IpExhaustiveDiscoverServiceStrategy::IpExhaustiveDiscoverServiceStrategy()
    : DiscoverServiceStrategy(8)
{
}

IpExhaustiveDiscoverServiceStrategy::~IpExhaustiveDiscoverServiceStrategy()
{
    // Ends the client check before the table it walks is destroyed.
    timer.reset();
}

void IpExhaustiveDiscoverServiceStrategy::initStrategy()
{
    socket = ShareDataManager::instance()->getShareSimpleUdp(ipExhaustiveKey());
    connect(socket.get(), &ShareSimpleUdp::processWithDiscoverUdpPackage, this,
            &IpExhaustiveDiscoverServiceStrategy::onProcessUdpPackage);
    DISCOVER_LOG(QStringLiteral("init"));
}

void IpExhaustiveDiscoverServiceStrategy::onProcessUdpPackage(Discover::DiscoverUdpPackage package, QHostAddress sender,
                                                              ushort senderPort)
{
    if (package.type == DiscoverUdpRequest)
        handleRequest(package.data, sender, senderPort, kDiscoverUdpHeaderSize + package.data.size());
    else if (package.type == DiscoverUdpKeepAliveAnswer)
        handleClientKeepaliveRespond(package.data, plainAddressText(sender));
}

void IpExhaustiveDiscoverServiceStrategy::handleRequest(const QByteArray &payload, const QHostAddress &sender,
                                                        ushort senderPort, int requestBytes)
{
    QString name;
    readDiscoverServiceAndUuid(payload, &name, nullptr);
    if (name.isEmpty()) {
        DISCOVER_LOG(QStringLiteral("service name is empty"));
        return;
    }
    if (name.compare(getServiceInfo().serviceName, Qt::CaseInsensitive) != 0) {
        DISCOVER_LOG(QStringLiteral("is different service"));
        return;
    }
    DISCOVER_LOG(QStringLiteral("request from ip = %1, port = %2").arg(plainAddressText(sender)).arg(senderPort));
    respond(sender, senderPort, requestBytes);
}

QByteArray IpExhaustiveDiscoverServiceStrategy::buildRespondPackage(bool withData) const
{
    const DiscoverServiceInfo info = getServiceInfo();
    Json::Value object = buildServiceJson(info);
    object[utf8(Keys::Data)] = withData ? info.datas.value(0).toStdString() : std::string();
    return frame(DiscoverUdpRespond, object);
}

QByteArray IpExhaustiveDiscoverServiceStrategy::buildShortRespondPackage() const
{
    return buildRespondPackage(false);
}

void IpExhaustiveDiscoverServiceStrategy::respond(const QHostAddress &sender, ushort senderPort, int requestBytes)
{
    if (!socket)
        return;
    const QString address = plainAddressText(sender);
    const qint64 now = DiscoverTimings::nowMs();
    const bool proven = clients.value(address).proven;
    QByteArray datagram;
    if (proven) {
        if (!provenAnswers.allow(address, now, QStringLiteral("answers to proven clients")))
            return;
        datagram = buildRespondPackage(true);
    } else {
        if (!unprovenAnswers.allow(address, now, QStringLiteral("answers to unproven requesters")))
            return;
        // The requester may not be where its datagram says: the answer stays about the size
        // of the request, and the data items wait until it answers us.
        datagram = buildShortRespondPackage();
        if (requestBytes > 0 && datagram.size() > kMaxUnprovenAnswerFactor * requestBytes) {
            if (!oversizeReported)
                DISCOVER_LOG(QStringLiteral("answer of %1 bytes to a request of %2 bytes from an unproven address: not sent")
                                 .arg(datagram.size())
                                 .arg(requestBytes));
            oversizeReported = true;
            return;
        }
    }
    send(datagram, sender);
    addClient(sender);
    DISCOVER_LOG(QStringLiteral("repsond to ip = %1, port = %2").arg(address).arg(senderPort));
}

void IpExhaustiveDiscoverServiceStrategy::send(const QByteArray &datagram, const QHostAddress &to)
{
    if (datagramSender)
        datagramSender(datagram, to);
    else if (socket)
        socket->writeDatagram(datagram, to, kDiscoverUdpPort);
}

bool IpExhaustiveDiscoverServiceStrategy::evictUnprovenClient()
{
    auto oldest = clients.end();
    for (auto it = clients.begin(); it != clients.end(); ++it) {
        if (!it->proven && (oldest == clients.end() || it->requestMs < oldest->requestMs))
            oldest = it;
    }
    if (oldest == clients.end())
        return false;
    clients.erase(oldest);
    return true;
}

void IpExhaustiveDiscoverServiceStrategy::addClient(const QHostAddress &client)
{
    const QString address = plainAddressText(client);
    if (address.isEmpty())
        return;
    const qint64 now = DiscoverTimings::nowMs();
    const auto known = clients.find(address);
    if (known != clients.end()) {
        known->keepAliveSentMs = -1;
        known->waiting = false;
        known->requestMs = now;
        return;
    }
    // Spoofed requesters never prove themselves: they give their place to a newcomer first.
    if (clients.size() >= kMaxClientsPerService && !evictUnprovenClient()) {
        if (!capReported)
            DISCOVER_LOG(QStringLiteral("%1 clients held: new ones are not kept").arg(kMaxClientsPerService));
        capReported = true;
        return;
    }
    ClientState state;
    state.requestMs = now;
    clients.insert(address, state);
    startTimeoutCheck(&IpExhaustiveDiscoverServiceStrategy::isClientTimeout, DiscoverTimings::clientCheckIntervalMs.load());
}

bool IpExhaustiveDiscoverServiceStrategy::isClientTimeout(IpExhaustiveDiscoverServiceStrategy *strategy)
{
    const qint64 now = DiscoverTimings::nowMs();
    const qint64 limitMs = DiscoverTimings::clientAnswerTimeoutMs.load();
    for (auto it = strategy->clients.begin(); it != strategy->clients.end();) {
        const bool silent = it->waiting && it->keepAliveSentMs >= 0 && now - it->keepAliveSentMs > limitMs;
        const bool neverProven = !it->proven && now - it->requestMs > limitMs;
        if (silent || neverProven)
            it = strategy->clients.erase(it);
        else
            ++it;
    }
    if (strategy->clients.size() < kMaxClientsPerService)
        strategy->capReported = false;
    return strategy->clients.isEmpty();
}

// Carries the uuid because handleClientKeepaliveRespond() accepts only answers that repeat it.
QByteArray IpExhaustiveDiscoverServiceStrategy::buildKeepAlivePackage() const
{
    const DiscoverServiceInfo info = getServiceInfo();
    Json::Value object(Json::objectValue);
    object[utf8(Keys::Service)] = utf8(info.serviceName);
    object[utf8(Keys::Uuid)] = utf8(info.uuid);
    return frame(DiscoverUdpKeepAlive, object);
}

void IpExhaustiveDiscoverServiceStrategy::keepAliveClients()
{
    if (!socket)
        return;
    const QByteArray datagram = buildKeepAlivePackage();
    const qint64 now = DiscoverTimings::nowMs();
    for (auto it = clients.begin(); it != clients.end(); ++it) {
        if (!it->proven)
            continue;
        send(datagram, QHostAddress(it.key()));
        // A client still waiting keeps the time of its first unanswered keep-alive, or one
        // that never answers would never be dropped.
        if (!it->waiting) {
            it->keepAliveSentMs = now;
            it->waiting = true;
        }
    }
    // The check stopped itself when the table emptied; clients that came since restart it.
    if (!clients.isEmpty())
        startTimeoutCheck(&IpExhaustiveDiscoverServiceStrategy::isClientTimeout, DiscoverTimings::clientCheckIntervalMs.load());
}

void IpExhaustiveDiscoverServiceStrategy::handleClientKeepaliveRespond(const QByteArray &payload, const QString &sender)
{
    QString uuid;
    readDiscoverServiceAndUuid(payload, nullptr, &uuid);
    if (uuid.isEmpty())
        return;
    if (uuid.compare(getServiceInfo().uuid, Qt::CaseInsensitive) != 0) {
        DISCOVER_LOG(QStringLiteral("is different uuid"));
        return;
    }
    const auto client = clients.find(sender);
    if (client == clients.end())
        return;
    client->keepAliveSentMs = -1;
    client->waiting = false;
    DISCOVER_LOG(QStringLiteral("receive client ip = %1 keep respond").arg(sender));
    if (client->proven)
        return;
    // It answered at the address it asked from: now it is a client, and its data items go.
    client->proven = true;
    reportClient(sender);
    if (socket && provenAnswers.allow(sender, DiscoverTimings::nowMs(), QStringLiteral("answers to proven clients")))
        send(buildRespondPackage(true), QHostAddress(sender));
}

void IpExhaustiveDiscoverServiceStrategy::quit()
{
    if (!socket)
        return;
    DISCOVER_LOG(QStringLiteral("start quit"));
    const DiscoverServiceInfo info = getServiceInfo();
    Json::Value object = buildServiceJson(info);
    object[utf8(Keys::Data)] = info.datas.value(1).toStdString();
    const QByteArray datagram = frame(DiscoverUdpByeBye, object);
    for (auto it = clients.constBegin(); it != clients.constEnd(); ++it) {
        if (!it->proven)
            continue;
        send(datagram, QHostAddress(it.key()));
        DISCOVER_LOG(QStringLiteral("say bye bye to ip = %1, port = %2").arg(it.key()).arg(kDiscoverUdpPort));
    }
    DISCOVER_LOG(QStringLiteral("end quit"));
}

} // namespace Discover
