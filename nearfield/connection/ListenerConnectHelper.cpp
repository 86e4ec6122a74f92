#include "nearfield/connection/ListenerConnectHelper.h"

#include "nearfield/connection/ConnectStateTask.h"
#include "nearfield/core/DeleteLater_p.h"
#include "nearfield/connection/IConnectTarget.h"
#include "nearfield/connection/TryConnectTimeoutHandler.h"
#include "nearfield/core/NearfieldFormats_p.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/core/SocketReply.h"

#include <QPointer>

#include <algorithm>
#include <limits>

namespace Nearfield {

ListenerConnectHelper::ListenerConnectHelper(std::weak_ptr<IConnectTarget> manager)
    : m_manager(std::move(manager))
{
}

ListenerConnectHelper::~ListenerConnectHelper()
{
    for (const Query &query : qAsConst(m_queries)) {
        if (query.timeoutHandler)
            query.timeoutHandler->stop();
    }
    for (const std::shared_ptr<ConnectStateTask> &attempt : qAsConst(m_attempts))
        attempt->drop();
}

int ListenerConnectHelper::queryTimeLimitMs(qint32 timeoutMs, const std::vector<qint64> &portCounts)
{
    // In 64 bits: a few ports times a long time-out passes the 32-bit range, and a wrapped
    // limit would end the query at once or never.
    qint64 limit = timeoutMs;
    for (qint64 ports : portCounts)
        limit = std::max(limit, ports * qint64(timeoutMs));
    return int(std::clamp<qint64>(limit, 0, std::numeric_limits<int>::max()));
}

void ListenerConnectHelper::tryConnectDevices(qint64 queryId, const std::vector<DeviceEx> &devices, qint32 timeoutMs,
                                              ConnectHostCallback callback)
{
    NF_LOG(QStringLiteral("queryid = %1").arg(queryId));

    // Filed with all its devices before any attempt starts, so a report that an attempt
    // causes at once already finds its query and cannot complete it early.
    Query record;
    record.callback = std::move(callback);
    for (const DeviceEx &device : devices) {
        if (!record.devices.contains(device.id))
            record.devices.insert(device.id, DeviceEntry{device, device.verifyType, 0});
    }
    m_queries.insert(queryId, record);

    const QPointer<ListenerConnectHelper> guard(this);
    std::vector<qint64> startedPorts;
    std::vector<DeviceEx> failed;
    for (const DeviceEx &device : devices) {
        if (!guard || !m_queries.contains(queryId))
            break;
        auto attempt = std::make_shared<ConnectStateTask>(m_manager, queryId, device, timeoutMs);
        m_attempts.insert(device.ip, attempt);
        if (!attempt->start()) {
            failed.push_back(device);
            NF_LOG(QStringLiteral("try device failed, device = %1 ip = %2 ports = %3")
                       .arg(device.id, device.ip)
                       .arg(device.ports.size()));
        } else {
            startedPorts.push_back(qint64(device.ports.size()));
        }
    }
    if (!guard)
        return;

    auto it = m_queries.find(queryId);
    if (it != m_queries.end()) {
        // Deleted through the event loop: the query can end inside the handler's own signal.
        it->timeoutHandler = makeDeleteLaterShared(new TryConnectTimeoutHandler(queryId));
        connect(it->timeoutHandler.get(), &TryConnectTimeoutHandler::tryConnectTimeout, this,
                &ListenerConnectHelper::onTryConnectDevicesTimeout);
        it->timeoutHandler->start(queryTimeLimitMs(timeoutMs, startedPorts));
    }

    for (const DeviceEx &device : failed) {
        if (!guard)
            return;
        updateCheckReady(queryId, device, 0, false);
    }
}

void ListenerConnectHelper::onConnectStateChange(const SocketReply &reply)
{
    const ConnectSocketState state = reply.getConnectState();
    if (state == SocketPongReceived)
        updateState(reply.getIp(), reply.getPort(), true);
    else if (state == SocketFailed || state == SocketUnconnected)
        updateState(reply.getIp(), reply.getPort(), false);
}

void ListenerConnectHelper::updateState(const QString &address, quint16 port, bool reached)
{
    // A snapshot: trying a port or calling back can re-enter and change the attempts.
    std::vector<std::shared_ptr<ConnectStateTask>> matching;
    for (auto it = m_attempts.cbegin(); it != m_attempts.cend(); ++it) {
        if (isSameIp(it.key(), address))
            matching.push_back(it.value());
    }

    const QPointer<ListenerConnectHelper> guard(this);
    for (const std::shared_ptr<ConnectStateTask> &attempt : matching) {
        if (!guard)
            return;
        if (!isFiled(attempt))
            continue;
        NF_LOG(QStringLiteral("ip = %1, port = %2, connect=%3").arg(address).arg(port).arg(int(reached)));
        if (!reached) {
            const bool goesOn = attempt->connectNextPort();
            if (!guard)
                return;
            // Settled meanwhile by a report that the new connection made at once.
            if (goesOn || !isFiled(attempt))
                continue;
        }
        removeAttempt(attempt);
        updateCheckReady(attempt->getQueryId(), attempt->getDevice(), port, reached);
    }
}

void ListenerConnectHelper::updateCheckReady(qint64 queryId, const DeviceEx &device, quint16 port, bool reached)
{
    auto it = m_queries.find(queryId);
    if (it == m_queries.end()) {
        NF_LOG(QStringLiteral("didn't find queryId = %1, device = %2, ip = %3").arg(queryId).arg(device.id, device.ip));
        return;
    }
    NF_LOG(QStringLiteral("request finish device = %1 ip = %2 port = %3 connect = %4 queryId = %5")
               .arg(device.id, device.ip)
               .arg(port)
               .arg(int(reached))
               .arg(queryId));
    it->devices.insert(device.id, DeviceEntry{device, device.verifyType, quint16(reached ? port : 0)});
    it->answered.insert(device.id);
    if (it->answered.size() == it->devices.size()) {
        NF_LOG(QStringLiteral("queryId = %1 devices count = %2").arg(queryId).arg(it->devices.size()));
        finishQuery(queryId);
    }
}

void ListenerConnectHelper::onTryConnectDevicesTimeout(qint64 queryId)
{
    NF_LOG(QStringLiteral("try connect devices time out, queryId = %1").arg(queryId));
    if (!m_queries.contains(queryId)) {
        NF_LOG(QStringLiteral("didn't find queryId = %1").arg(queryId));
        return;
    }
    finishQuery(queryId);
}

void ListenerConnectHelper::finishQuery(qint64 queryId)
{
    const Query query = m_queries.take(queryId);
    if (query.timeoutHandler)
        query.timeoutHandler->stop();

    // Its attempts end with it: a late report must not open connections for nobody.
    for (auto it = m_attempts.begin(); it != m_attempts.end();) {
        if (it.value()->getQueryId() == queryId) {
            it.value()->drop();
            it = m_attempts.erase(it);
        } else {
            ++it;
        }
    }

    std::vector<std::pair<Device, quint16>> results;
    results.reserve(size_t(query.devices.size()));
    for (const DeviceEntry &entry : query.devices)
        results.emplace_back(entry.device, entry.port);
    if (query.callback)
        query.callback(queryId, results);
}

bool ListenerConnectHelper::isFiled(const std::shared_ptr<ConnectStateTask> &attempt) const
{
    for (auto it = m_attempts.constFind(attempt->getDevice().ip);
         it != m_attempts.cend() && it.key() == attempt->getDevice().ip; ++it) {
        if (it.value() == attempt)
            return true;
    }
    return false;
}

void ListenerConnectHelper::removeAttempt(const std::shared_ptr<ConnectStateTask> &attempt)
{
    m_attempts.remove(attempt->getDevice().ip, attempt);
}

} // namespace Nearfield
