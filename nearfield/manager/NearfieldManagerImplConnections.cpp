// The manager's listening-independent connection work: the channel map, connecting to
// devices, accepting peers and dropping channels whose connection ended.

#include "nearfield/manager/NearfieldManagerImpl.h"

#include "nearfield/connection/AuthCheckRateLimiter.h"
#include "nearfield/connection/ClientSocket.h"
#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/core/DeleteLater_p.h"
#include "nearfield/connection/ListenerConnectHelper.h"
#include "nearfield/connection/NearAuthRequester.h"
#include "nearfield/manager/AdmissionQueue.h"
#include "nearfield/core/MainThread_p.h"
#include "nearfield/core/MaskToken_p.h"
#include "nearfield/core/NearfieldFormats_p.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/core/SocketReply.h"
#include "nearfield/transfer/ChannelFileControllers.h"
#include "nearfield/transfer/DownloadBudget.h"

#include <algorithm>
#include <atomic>

namespace Nearfield {

namespace {
// Shared by every manager of the process; the first query gets 1.
std::atomic<qint32> s_queryCounter{0};
} // namespace

// Returns 0 when refused and otherwise the query's id. Ids start at 1, so 0 stays free to mean
// refusal. An id says only that the query was accepted; the probing itself belongs to the helper
// on the main thread.
qint64 NearfieldManagerImpl::tryConnectDevices(const std::vector<DeviceEx> &devices, qint32 timeoutMs,
                                               const ConnectHostCallback &callback)
{
    if (!canStartWork(__PRETTY_FUNCTION__))
        return 0;
    NF_LOG(QStringLiteral("devices count = %1").arg(devices.size()));
    // Drawn before the task is posted, so that the returned id and the one the helper works with
    // are the same. The counter is atomic because callers need not be on the main thread.
    const qint64 queryId = qint64(++s_queryCounter);
    // Everything is captured by value: off the main thread the task runs later, when the caller's
    // vector may be gone.
    runInMainThread([queryId, devices, timeoutMs, callback](NearfieldManagerImpl *impl) {
        if (!impl || !impl->m_listenerConnectHelper) {
            NF_LOG(QStringLiteral("impl or listenerhelper is null"));
            return;
        }
        NF_LOG(QStringLiteral("ping devices"));
        impl->m_listenerConnectHelper->tryConnectDevices(queryId, devices, timeoutMs, callback);
    });
    return queryId;
}

ChannelServices NearfieldManagerImpl::channelServices() const
{
    ChannelServices services;
    services.threadPoolManager = m_threadPoolManager;
    services.seedCreator = m_seedCreator;
    services.observerCenter = m_observerCenter;
    services.handlerManager = m_handlerManager;
    services.fileInfoProcess = m_fileInfoProcess;
    services.checkLimiter = m_checkLimiter;
    services.downloadBudget = m_downloadBudget;
    services.transferOwners = m_transferOwners;
    services.commonBodyHandlers = m_commonBodyHandlers;
    services.watchdogIntervalMs = m_limits.watchdogIntervalMs;
    services.queueCapBytes = m_limits.queueCapBytes;
    addFileControllers(services);
    return services;
}

void NearfieldManagerImpl::setLimits(const Limits &limits)
{
    m_limits = limits;
    m_checkLimiter = std::make_shared<AuthCheckRateLimiter>(m_limits.maxChecksPerAddress, m_limits.checkWindowMs);
    m_downloadBudget = std::make_shared<DownloadBudget>(m_limits.maxOpenDownloads, m_limits.maxOpenDownloadsPerAddress);
    if (m_admissionQueue)
        m_admissionQueue->setDeadlineMs(m_limits.watchdogIntervalMs);
    if (m_idleSweep.isActive())
        restartIdleSweep();
    if (m_inited)
        makeTransferOwners();
}

// True means that a channel for this address and port is filed in the map, whether new or already
// there. It does not mean that the connection stands, which is why the sending code still asks
// isConnected().
bool NearfieldManagerImpl::connectToHost(const QString &address, quint16 port, qint32 verifyType, qint32 timeoutMs)
{
    if (!canStartWork(__PRETTY_FUNCTION__))
        return false;
    const QString key = makeIpPortKey(address, port);
    // Checked before init: a dropped duplicate must never report for the filed channel.
    if (m_channelMap.contains(key)) {
        NF_LOG(QStringLiteral("channel already exists ip = %1 port = %2").arg(address).arg(port));
        return true;
    }
    std::shared_ptr<ConnectChannel> channel = makeDeleteLaterShared(new ConnectChannel());
    NF_LOG(QStringLiteral("connect to host with verifyType = %1").arg(verifyType));
    const ChannelServices services = channelServices();
    // The channel is filed only after init succeeded, so the map holds no channel whose init
    // failed. It takes the download directory and session values as they are now; later changes to
    // these members are not passed on from here.
    if (!channel->init(&services, address, port, verifyType, timeoutMs, getDefaultDownloadDir(), m_zefSid, m_extraInfo,
                       m_initParams)) {
        NF_LOG(QStringLiteral("channel init failed"));
        // This channel never reaches the map, and the map's removal paths are what normally call
        // unInit, so it has to be done here.
        channel->unInit();
        return false;
    }
    m_channelMap.insert(key, channel);
    return true;
}

bool NearfieldManagerImpl::hasChannel(const Device &device, bool matchByAddress)
{
    return bool(findChannel(device, matchByAddress));
}

bool NearfieldManagerImpl::pingChannel(const Device &device, qint32 timeoutMs)
{
    // Matching by address lets the ping go over a channel whose port the device does not list.
    // True then says that the ping was handed to a channel, not that the peer answered.
    const std::shared_ptr<ConnectChannel> channel = findChannel(device, true);
    if (!channel)
        return false;
    channel->ping(timeoutMs);
    return true;
}

std::shared_ptr<ConnectChannel> NearfieldManagerImpl::createConnectChannel(const std::shared_ptr<ClientSocket> &socket)
{
    if (!socket)
        return makeDeleteLaterShared(new ConnectChannel());
    return makeDeleteLaterShared(new ConnectChannel(socket));
}

NearfieldManagerImpl::PlaceCounts NearfieldManagerImpl::placeCounts() const
{
    PlaceCounts counts;
    for (const auto &channel : m_channelMap) {
        if (!channel || !channel->isServer())
            continue;
        const QString key = normalisedAddress(channel->getPeerIp());
        ++counts.all[key];
        ++counts.allTotal;
        if (!channel->hasPublishedToken()) {
            ++counts.unadmitted[key];
            ++counts.unadmittedTotal;
        }
    }
    return counts;
}

bool NearfieldManagerImpl::hasPlace(const PlaceCounts &counts, const QString &addressKey) const
{
    return counts.all.value(addressKey) < m_limits.maxAdmittedPerAddress && counts.allTotal < m_limits.maxAdmittedTotal;
}

bool NearfieldManagerImpl::hasUnadmittedPlace(const PlaceCounts &counts, const QString &addressKey) const
{
    return counts.unadmitted.value(addressKey) < m_limits.maxUnadmittedPerAddress
           && counts.unadmittedTotal < m_limits.maxUnadmittedTotal;
}

bool NearfieldManagerImpl::evictForAddress(const QString &key)
{
    const PlaceCounts counts = placeCounts();
    const int own = counts.all.value(key);
    // Only the whole is spent: an address at its own bound is refused.
    if (counts.allTotal < m_limits.maxAdmittedTotal || own >= m_limits.maxAdmittedPerAddress)
        return false;
    QString busiest;
    int most = 0;
    for (auto it = counts.all.cbegin(); it != counts.all.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            busiest = it.key();
        }
    }
    if (most <= own + 1)
        return false;
    std::shared_ptr<ConnectChannel> victim;
    for (const auto &channel : m_channelMap) {
        if (!channel || !channel->isServer() || normalisedAddress(channel->getPeerIp()) != busiest)
            continue;
        // Never one with files or messages under way: a bound must not fail them.
        if (channel->idleMs() >= m_limits.minIdleForEvictionMs && !channel->hasTasks()
            && (!victim || channel->idleMs() > victim->idleMs()))
            victim = channel;
    }
    if (!victim)
        return false;
    const QString victimKey = makeIpPortKey(victim->getPeerIp(), victim->getPeerPort());
    victim->closeConnection(QStringLiteral("all %1 connections taken, silent for %2 ms, making room for ip = %3")
                                .arg(m_limits.maxAdmittedTotal)
                                .arg(victim->idleMs())
                                .arg(key));
    // The close reports at once and the map lets go of it; a socket that reported nothing
    // is let go of here, so the place is free either way.
    const auto found = m_channelMap.find(victimKey);
    if (found != m_channelMap.end() && found.value() == victim) {
        m_channelMap.erase(found);
        victim->unInit();
    }
    return true;
}

void NearfieldManagerImpl::onNewClientConnect(std::shared_ptr<ClientSocket> client)
{
    if (!meets(__PRETTY_FUNCTION__, NeedRunning))
        return;
    if (!client) {
        NF_LOG(QStringLiteral("new client is null"));
        return;
    }
    const QString address = client->peerAddress();
    const quint16 port = client->peerPort();
    const QString key = makeIpPortKey(address, port);
    if (m_channelMap.contains(key)) {
        NF_LOG(QStringLiteral("client already exists ip = %1 port = %2").arg(address).arg(port));
        client->disconnectFromHost();
        return;
    }
    const QString fromKey = normalisedAddress(address);
    // Every accepted connection costs a receive buffer and its share of the workers, admitted or not.
    PlaceCounts counts = placeCounts();
    if (!hasPlace(counts, fromKey) && !evictForAddress(fromKey)) {
        NF_LOG(QStringLiteral("too many connections, closing ip = %1 port = %2").arg(address).arg(port));
        client->disconnectFromHost();
        return;
    }
    // The evicted connection's report reached the host, which may have shut us down.
    if (m_shutDown) {
        client->disconnectFromHost();
        return;
    }
    if (!hasPlace(counts, fromKey))
        counts = placeCounts();
    // Before it has shown a token: bound what peers that never authenticate can hold. A burst
    // waits its turn behind the connections of its address that already wait.
    if (m_admissionQueue->countFrom(fromKey) > 0 || !hasUnadmittedPlace(counts, fromKey)) {
        if (m_admissionQueue->add(client, fromKey, m_limits.maxWaitingPerAddress, m_limits.maxWaitingTotal)) {
            NF_LOG(QStringLiteral("waiting for a place, ip = %1 port = %2 waiting = %3")
                       .arg(address)
                       .arg(port)
                       .arg(m_admissionQueue->size()));
            return;
        }
        NF_LOG(QStringLiteral("too many unauthenticated connections, closing ip = %1 port = %2").arg(address).arg(port));
        client->disconnectFromHost();
        return;
    }
    startAcceptedChannel(client, -1);
}

void NearfieldManagerImpl::startAcceptedChannel(const std::shared_ptr<ClientSocket> &client, int admissionLeftMs)
{
    std::shared_ptr<ConnectChannel> channel = createConnectChannel(client);
    ChannelServices services = channelServices();
    services.admissionLeftMs = admissionLeftMs;
    const QString address = client->peerAddress();
    const quint16 port = client->peerPort();
    if (!channel->init(&services, address, port, -1, 0, getDefaultDownloadDir(), m_zefSid, m_extraInfo, m_initParams)) {
        NF_LOG(QStringLiteral("init client socket failed"));
        channel->unInit();
        return;
    }
    // Queued: the channel is still inside its authentication when it tells.
    connect(channel.get(), &ConnectChannel::peerAdmitted, this, &NearfieldManagerImpl::serveWaiting,
            Qt::QueuedConnection);
    m_channelMap.insert(makeIpPortKey(address, port), channel);
    NF_LOG(QStringLiteral("client socket create success ip = %1 port = %2").arg(channel->getPeerIp()).arg(channel->getPeerPort()));
}

void NearfieldManagerImpl::serveWaiting()
{
    if (!m_admissionQueue || m_shutDown || m_admissionQueue->size() == 0)
        return;
    PlaceCounts counts = placeCounts();
    const auto mayGo = [this, &counts](const QString &key) {
        return hasPlace(counts, key) && hasUnadmittedPlace(counts, key);
    };
    int leftMs = 0;
    while (const std::shared_ptr<ClientSocket> client = m_admissionQueue->takeNext(mayGo, &leftMs)) {
        NF_LOG(QStringLiteral("place free, ip = %1 port = %2 admission left %3 ms")
                   .arg(client->peerAddress())
                   .arg(client->peerPort())
                   .arg(leftMs));
        startAcceptedChannel(client, leftMs);
        counts = placeCounts();
    }
}

void NearfieldManagerImpl::closeIdleChannels()
{
    if (m_shutDown)
        return;
    // Picked first: a close reports at once and changes the map.
    QList<std::shared_ptr<ConnectChannel>> idle;
    for (const auto &channel : m_channelMap) {
        // A paused transfer is quiet on both sides and must not fail for it.
        if (channel && channel->isServer() && channel->hasPublishedToken() && !channel->hasTasks()
            && channel->idleMs() >= m_limits.idleDeadlineMs)
            idle.append(channel);
    }
    for (const auto &channel : idle) {
        // Each close reports to the host, which may shut us down meanwhile.
        if (m_shutDown)
            return;
        channel->closeConnection(QStringLiteral("no package for %1 ms").arg(m_limits.idleDeadlineMs));
    }
}

void NearfieldManagerImpl::restartIdleSweep()
{
    // A few looks per deadline, so an idle connection goes within a quarter more of it.
    m_idleSweep.start(std::clamp(m_limits.idleDeadlineMs / 4, 10, 10000));
}

void NearfieldManagerImpl::onChannelConnectStateChange(SocketReply reply)
{
    if (!meets(__PRETTY_FUNCTION__, NeedInit | NeedMainThread))
        return;
    if (m_listenerConnectHelper)
        m_listenerConnectHelper->onConnectStateChange(reply);
    if (m_channelMap.isEmpty()) {
        NF_LOG(QStringLiteral("channel map is empty"));
    } else if (reply.getErrorCode() != SocketNoError || reply.getConnectState() == SocketUnconnected) {
        const QString key = makeIpPortKey(reply.getIp(), reply.getPort());
        const auto found = m_channelMap.find(key);
        if (found != m_channelMap.end()) {
            // The map's reference goes; the channel itself is deleted through the event loop.
            const std::shared_ptr<ConnectChannel> channel = found.value();
            m_channelMap.erase(found);
            if (channel)
                channel->unInit();
            // Its place may be one a waiting connection wants; after this report, not inside it.
            if (channel && channel->isServer())
                QMetaObject::invokeMethod(this, &NearfieldManagerImpl::serveWaiting, Qt::QueuedConnection);
        }
    }
    NF_LOG(QStringLiteral("socket state change, state = %1 errorcode=%2")
               .arg(int(reply.getConnectState()))
               .arg(int(reply.getErrorCode())));
}

// The device's ports are tried in their own order and the first one filed wins. With ports 5001
// and 5002 and only 5002 filed, the second lookup hits. The channel found may still be
// unconnected, so callers that need a connection must ask it.
std::shared_ptr<ConnectChannel> NearfieldManagerImpl::findChannel(const Device &device, bool matchByAddress) const
{
    if (!meets(__PRETTY_FUNCTION__, NeedInit))
        return {};
    for (const quint16 port : device.ports) {
        const auto found = m_channelMap.constFind(makeIpPortKey(device.ip, port));
        if (found != m_channelMap.constEnd())
            return found.value();
    }
    // Only when no listed port is filed: the first channel in key order with the same address,
    // whatever its port.
    if (matchByAddress) {
        for (const auto &channel : m_channelMap) {
            if (channel && isSameIp(channel->getPeerIp(), device.ip))
                return channel;
        }
    }
    return {};
}

// Connected means filed in the map here. allPorts does not demand that every port is filed; it
// only keeps the search going so that ports collects them all. With two filed ports, false yields
// the first and true yields both.
bool NearfieldManagerImpl::isDeviceConnect(const Device &device, bool allPorts, QSet<quint16> *ports) const
{
    if (!meets(__PRETTY_FUNCTION__, NeedInit))
        return false;
    bool connected = false;
    for (const quint16 port : device.ports) {
        if (!m_channelMap.contains(makeIpPortKey(device.ip, port)))
            continue;
        connected = true;
        // Adds to the caller's set without clearing it, so entries from an earlier call remain.
        if (ports)
            ports->insert(port);
        if (!allPorts)
            break;
    }
    return connected;
}

void NearfieldManagerImpl::setZefInfo(const QString &sessionId, const QString &userId, const QString &extraInfo)
{
    if (!meets(__PRETTY_FUNCTION__, NeedInit))
        return;
    NF_LOG(QStringLiteral("zefSid = %1, userId = %2").arg(maskToken(sessionId), userId));
    runInMainThread([sessionId, userId, extraInfo](NearfieldManagerImpl *impl) {
        // The cached token was granted to the old session's cookie: after a log-out or a switch
        // of session, new channels must ask for their own instead of offering it.
        if (impl->m_zefSid != sessionId)
            NearAuthRequester::TokenCacheManager::instance()->setCurrentToken(QString());
        // Stored only after the comparison above, which needs the old session id.
        impl->m_zefSid = sessionId;
        // An empty id becomes the same "0" the member starts with, so the default download
        // directory always has a user part.
        impl->m_userId = userId.isEmpty() ? QStringLiteral("0") : userId;
        impl->m_extraInfo = extraInfo;
        // Last, once the new values are stored: channels received the session values at init, so
        // the old ones must go, and any made from now on take the new ones. This happens even if
        // the values are unchanged.
        impl->closeChannels();
    });
}

void NearfieldManagerImpl::closeChannels()
{
    // Take the map first: uninitialising a channel can report, and the report must not walk
    // a map that is being emptied.
    const QMap<QString, std::shared_ptr<ConnectChannel>> channels = std::exchange(m_channelMap, {});
    // The local map keeps each channel alive through the loop. A report raised by unInit meets an
    // empty member map and finds nothing to erase.
    for (const auto &channel : channels) {
        if (channel)
            channel->unInit();
    }
}

} // namespace Nearfield
