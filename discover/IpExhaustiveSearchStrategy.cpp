#include "discover/IpExhaustiveSearchStrategy_p.h"

#include "discover/DiscoverKeys_p.h"
#include "discover/DiscoverAddress_p.h"
#include "discover/DiscoverText_p.h"
#include "discover/DiscoverSearch_p.h"
#include "discover/DiscoverTimings_p.h"
#include "discover/ShareDataManager_p.h"
#include "discover/ShareSimpleUdp_p.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/core/UsingIpHelper_p.h"
#include "platform/tessara/JsonHelper.h"

#include <QRegularExpression>

#include <algorithm>

namespace Discover {

namespace {
constexpr int kFirstHost = 1;
constexpr int kLastHost = 253;
constexpr int kMaxLayer = 254;
// Pacing ticks in a row on which a block sends nothing (a full send buffer) before the rest of
// it is given up.
constexpr int kMaxFailedTicks = 5;

std::string utf8(const QString &text)
{
    return text.toStdString();
}
} // namespace

SweepPlan planLayerSweep(const QString &localIp, int layer)
{
    SweepPlan plan;
    const quint32 address = QHostAddress(localIp).toIPv4Address();
    const int a = int(address >> 24), b = int((address >> 16) & 0xff), t = int((address >> 8) & 0xff);
    plan.ownHost = int(address & 0xff);
    const QString prefix = QStringLiteral("%1.%2").arg(a).arg(b);
    plan.ownPattern = QStringLiteral("%1.%2.%3").arg(prefix).arg(t).arg(QStringLiteral("%1"));
    const int depth = std::min(std::max(layer, 0), kMaxLayer);
    for (int i = t - 1; i >= std::max(t - depth, 1); --i)
        plan.neighbourPatterns.append(QStringLiteral("%1.%2.%3").arg(prefix).arg(i).arg(QStringLiteral("%1")));
    for (int i = t + 1; i <= std::min(t + depth, 254); ++i)
        plan.neighbourPatterns.append(QStringLiteral("%1.%2.%3").arg(prefix).arg(i).arg(QStringLiteral("%1")));
    return plan;
}

bool isBlockPrefix(const QString &prefix)
{
    static const QRegularExpression shape(QStringLiteral("^([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})$"));
    const QRegularExpressionMatch match = shape.match(prefix);
    if (!match.hasMatch())
        return false;
    for (int group = 1; group <= 3; ++group) {
        if (match.captured(group).toInt() > 255)
            return false;
    }
    return true;
}

IpExhaustiveSearchStrategy::IpExhaustiveSearchStrategy()
    : DiscoverSearchStrategy(8)
{
    pacingTimer.setParent(this);
    probeSocket.setParent(this);
    connect(&pacingTimer, &QTimer::timeout, this, &IpExhaustiveSearchStrategy::onTimeout);
    dataWaitTimer.setParent(this);
    connect(&dataWaitTimer, &QTimer::timeout, this, &IpExhaustiveSearchStrategy::onDataWaitTimeout);
    probeSender = [this](const QByteArray &datagram, const QHostAddress &host, quint16 port) {
        return probeSocket.writeDatagram(datagram, host, port);
    };
    localIpSource = [] { return Nearfield::UsingIpHelper::getCurrentUsingIp(); };
}

IpExhaustiveSearchStrategy::~IpExhaustiveSearchStrategy()
{
    pacingTimer.stop();
    dataWaitTimer.stop();
}

void IpExhaustiveSearchStrategy::initStrategy()
{
    DISCOVER_LOG(QStringLiteral("init share udp socket"));
    socket = ShareDataManager::instance()->getShareSimpleUdp(ipExhaustiveKey());
    connect(socket.get(), &ShareSimpleUdp::processWithDiscoverUdpPackage, this, &IpExhaustiveSearchStrategy::onProcess);
}

void IpExhaustiveSearchStrategy::search()
{
    DISCOVER_LOG(QStringLiteral("search"));
    broadcastRequest();
}

void IpExhaustiveSearchStrategy::stop()
{
    sweeps = 0;
    pacingTimer.stop();
    blockQueue.clear();
    dataWaitTimer.stop();
    waitingData.clear();
    waitingOrder.clear();
    if (socket)
        disconnect(socket.get(), nullptr, this, nullptr);
    socket.reset();
}

bool IpExhaustiveSearchStrategy::canRepeatSearch()
{
    return sweeps < getSearchInfo().params.value(QStringLiteral("exhaustiveCount")).toLongLong();
}

QByteArray IpExhaustiveSearchStrategy::buildRequestPackage() const
{
    Json::Value object(Json::objectValue);
    object[utf8(Keys::Service)] = utf8(getSearchInfo().serviceName);
    object[utf8(Keys::Protocol)] = utf8(Keys::Tcp);
    return buildDiscoverUdpPackage(DiscoverUdpRequest, JsonHelper::jsonSerialize(object).toUtf8());
}

void IpExhaustiveSearchStrategy::broadcastRequest()
{
    ++sweeps;
    const QVariant layer = getSearchInfo().params.value(QStringLiteral("layer"));
    bool isNumber = false;
    // Without a layer the own block is probed: a sweep that probes nothing finds nothing.
    const int depth = layer.isValid() ? layer.toInt(&isNumber) : 0;
    if (isNumber || !layer.isValid())
        handleLayerBroadcast(depth);
    else
        handleIpRange(layer.toString().split(QLatin1Char(';')));
}

void IpExhaustiveSearchStrategy::handleLayerBroadcast(int layer)
{
    DISCOVER_LOG(QStringLiteral("broadcast layer = %1").arg(layer));
    if (layer < 0)
        return;
    const SweepPlan plan = planLayerSweep(localIpSource(), layer);
    const QByteArray request = buildRequestPackage();
    ownHost = plan.ownHost;
    ownPattern = plan.ownPattern;
    Block own{request, plan.ownPattern, kFirstHost, 0};
    if (sendToIpScope(own, ownHost))
        DISCOVER_LOG(QStringLiteral("broadcast to ip scope = %1").arg(own.pattern));
    else
        queueBlock(own, true);
    for (const QString &pattern : plan.neighbourPatterns)
        queueBlock(Block{request, pattern, kFirstHost, 0}, false);
    startPacing();
}

void IpExhaustiveSearchStrategy::handleIpRange(const QStringList &prefixes)
{
    for (const QString &prefix : prefixes) {
        if (prefix.isEmpty())
            continue;
        if (!isBlockPrefix(prefix)) {
            DISCOVER_LOG(QStringLiteral("prefix \"%1\" is not three octets: skipped").arg(escapedForLog(prefix.left(64))));
            continue;
        }
        Block block{buildRequestPackage(), QStringLiteral("%1.%2").arg(prefix, QStringLiteral("%1")), kFirstHost, 0};
        if (sendToIpScope(block, 0))
            DISCOVER_LOG(QStringLiteral("broadcast to ip scope = %1").arg(block.pattern));
        else
            queueBlock(block, false);
    }
    startPacing();
}

bool IpExhaustiveSearchStrategy::sendToIpScope(Block &block, int skipHost)
{
    for (; block.nextHost <= kLastHost; ++block.nextHost) {
        if (block.nextHost == skipHost)
            continue;
        const QHostAddress host(block.pattern.arg(block.nextHost));
        if (probeSender(block.request, host, kDiscoverUdpPort) < 0)
            return false;
    }
    return true;
}

void IpExhaustiveSearchStrategy::queueBlock(Block block, bool atFront)
{
    const bool queued = std::any_of(blockQueue.begin(), blockQueue.end(),
                                    [&](const Block &waiting) { return waiting.pattern == block.pattern; });
    if (queued)
        return;
    if (atFront)
        blockQueue.push_front(std::move(block));
    else
        blockQueue.push_back(std::move(block));
}

void IpExhaustiveSearchStrategy::startPacing()
{
    if (!blockQueue.empty() && !pacingTimer.isActive())
        pacingTimer.start(DiscoverTimings::sweepPacingMs.load());
}

bool IpExhaustiveSearchStrategy::sendLoopDatas()
{
    if (blockQueue.empty()) {
        DISCOVER_LOG(QStringLiteral("loop data send finish"));
        return false;
    }
    Block &front = blockQueue.front();
    // The own block may come back here after a failed send: its own host stays skipped.
    const int skip = front.pattern == ownPattern ? ownHost : 0;
    const int startHost = front.nextHost;
    if (sendToIpScope(front, skip)) {
        DISCOVER_LOG(QStringLiteral("broadcast to ip scope = %1").arg(front.pattern));
        blockQueue.pop_front();
    } else if (front.nextHost > startHost) {
        front.failedTicks = 0; // the buffer drains: go on next tick
    } else if (++front.failedTicks >= kMaxFailedTicks) {
        DISCOVER_LOG(QStringLiteral("sends to ip scope = %1 keep failing: %2: rest of the block dropped")
                         .arg(front.pattern, probeSocket.errorString()));
        blockQueue.pop_front();
    }
    return !blockQueue.empty();
}

void IpExhaustiveSearchStrategy::onTimeout()
{
    if (!sendLoopDatas())
        pacingTimer.stop();
}

void IpExhaustiveSearchStrategy::onProcess(Discover::DiscoverUdpPackage package, QHostAddress sender, ushort senderPort)
{
    switch (package.type) {
    case DiscoverUdpRespond:
        DISCOVER_LOG(QStringLiteral("receive respond package from ip = %1, port = %2").arg(sender.toString()).arg(senderPort));
        onReceiveServiceRespond(package.data, 2, 0, sender);
        return;
    case DiscoverUdpKeepAlive:
        onReciveKeepAlive(package.data, sender);
        return;
    case DiscoverUdpByeBye:
        DISCOVER_LOG(QStringLiteral("receive service bye bye from ip = %1, port = %2").arg(sender.toString()).arg(senderPort));
        onReceiveServiceRespond(package.data, 0, 1, sender);
        return;
    default:
        return;
    }
}

void IpExhaustiveSearchStrategy::sendKeepAliveAnswer(const QString &uuid, const QHostAddress &to, DiscoverRateLimit &limit,
                                                     const QString &what)
{
    if (!socket || !limit.allow(plainAddressText(to), DiscoverTimings::nowMs(), what))
        return;
    Json::Value answer(Json::objectValue);
    answer[utf8(Keys::Uuid)] = utf8(uuid);
    const QByteArray datagram =
        buildDiscoverUdpPackage(DiscoverUdpKeepAliveAnswer, JsonHelper::jsonSerialize(answer).toUtf8());
    if (datagramSender)
        datagramSender(datagram, to);
    else
        socket->writeDatagram(datagram, to, kDiscoverUdpPort);
}

void IpExhaustiveSearchStrategy::stopWaiting(std::map<WaitingKey, WaitingService>::iterator waiting)
{
    waitingOrder.erase(waiting->second.order);
    waitingData.erase(waiting);
    if (waitingData.empty())
        dataWaitTimer.stop();
}

void IpExhaustiveSearchStrategy::waitForData(const FindDiscoverServiceInfo &report, const QString &address)
{
    const WaitingKey key(address, report.uuid);
    if (waitingData.count(key))
        return;
    // Bounded like the found services: the oldest waiting one is reported as it is.
    if (int(waitingData.size()) >= kMaxServicesPerSearch) {
        const auto oldest = waitingData.find(waitingOrder.begin()->second);
        const WaitingService gone = oldest->second;
        stopWaiting(oldest);
        updateServiceKeepAlive(false, gone.report, ReportOrigin{gone.address, false});
    }
    const quint64 order = ++nextWaitingOrder;
    waitingData.emplace(key, WaitingService{report, address, DiscoverTimings::nowMs(), order});
    waitingOrder.emplace(order, key);
    if (!dataWaitTimer.isActive())
        dataWaitTimer.start(qMax(1, DiscoverTimings::dataWaitMs.load() / 2));
}

void IpExhaustiveSearchStrategy::onDataWaitTimeout()
{
    const qint64 now = DiscoverTimings::nowMs();
    const qint64 waitMs = DiscoverTimings::dataWaitMs.load();
    std::vector<WaitingService> due;
    while (!waitingOrder.empty()) {
        const auto oldest = waitingData.find(waitingOrder.begin()->second);
        if (now - oldest->second.sinceMs < waitMs)
            break;
        due.push_back(oldest->second);
        stopWaiting(oldest);
    }
    // A peer that has no data items, or never sends them: found as it answered, unconfirmed.
    for (const WaitingService &service : due)
        updateServiceKeepAlive(false, service.report, ReportOrigin{service.address, false});
}

bool IpExhaustiveSearchStrategy::onReceiveServiceRespond(const QByteArray &payload, int state, int dataKey,
                                                         const QHostAddress &sender)
{
    FindDiscoverServiceInfo report;
    if (!readDiscoverJson(payload, &report, dataKey)) {
        DISCOVER_LOG(QStringLiteral("parse ip exhaustive data error"));
        return false;
    }
    if (report.serviceName.compare(getSearchInfo().serviceName, Qt::CaseInsensitive) != 0)
        return false;
    DISCOVER_LOG(QStringLiteral("dicover service = %1, state = %2").arg(escapedForLog(report.serviceName)).arg(state));
    report.state = state;
    ReportOrigin origin{sender.isNull() ? QString() : plainAddressText(sender), false};
    if (state == 2 && !origin.address.isEmpty() && owner) {
        const bool known = !owner->findService(report.uuid).uuid.isEmpty();
        const auto waiting = waitingData.find(std::make_pair(origin.address, report.uuid));
        const bool withoutData = report.datas.value(dataKey).isEmpty();
        // Without data items the service has not seen us yet (or has none): our answer shows
        // it we are there, so it sends them and keeps us informed, even when another method
        // found it first.
        if (withoutData && waiting == waitingData.end())
            sendKeepAliveAnswer(report.uuid, sender, challenges, QStringLiteral("answers to answers without data"));
        if (waiting != waitingData.end()) {
            // Its second answer came where we answered the first: it is there, and its data
            // items (if it has any) came with it.
            stopWaiting(waiting);
            origin.confirmed = true;
        } else if (withoutData && !known) {
            waitForData(report, origin.address);
            return true;
        }
    }
    updateServiceKeepAlive(false, report, origin);
    return true;
}

void IpExhaustiveSearchStrategy::onReciveKeepAlive(const QByteArray &payload, const QHostAddress &sender)
{
    if (!owner)
        return;
    QString name;
    QString uuid;
    if (!readDiscoverServiceAndUuid(payload, &name, &uuid) || name.isEmpty() || uuid.isEmpty())
        return;
    if (name.compare(getSearchInfo().serviceName, Qt::CaseInsensitive) != 0)
        return;
    FindDiscoverServiceInfo stored = owner->findService(uuid);
    if (stored.uuid.isEmpty()) {
        DISCOVER_LOG(QStringLiteral("wrong service info uuid = %1 serviceIp = %2").arg(escapedForLog(uuid), sender.toString()));
        return;
    }
    const ReportOrigin origin{plainAddressText(sender), true};
    if (!isFromFoundAddress(uuid, origin))
        return;
    if (owner->isConfirmed(uuid))
        sendKeepAliveAnswer(uuid, sender, confirmedAnswers, QStringLiteral("keep-alive answers to confirmed services"));
    else
        sendKeepAliveAnswer(uuid, sender, unconfirmedAnswers, QStringLiteral("keep-alive answers to unconfirmed services"));
    stored.state = 3;
    updateServiceKeepAlive(true, stored, origin);
    DISCOVER_LOG(QStringLiteral("receive service keep alive uuid = %1 service = %2 address=%3")
                     .arg(escapedForLog(uuid), escapedForLog(name), sender.toString()));
}

} // namespace Discover
