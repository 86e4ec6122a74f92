#include "nearfield/connection/ConnectStateTask.h"

#include "nearfield/connection/IConnectTarget.h"
#include "nearfield/core/NearfieldLog_p.h"

namespace Nearfield {

ConnectStateTask::ConnectStateTask(std::weak_ptr<IConnectTarget> manager, qint64 queryId, const DeviceEx &device,
                                   qint32 timeoutMs)
    : m_manager(std::move(manager))
    , m_queryId(queryId)
    , m_device(device)
    , m_timeout(timeoutMs)
{
}

bool ConnectStateTask::start()
{
    const std::shared_ptr<IConnectTarget> manager = m_manager.lock();
    if (!manager) {
        NF_LOG(QStringLiteral("manager is null"));
        return false;
    }
    if (m_dropped)
        return false;
    if (manager->hasChannel(m_device, true)) {
        NF_LOG(QStringLiteral("ping device = %1 ip = %2 ports = %3")
                   .arg(m_device.id, m_device.ip)
                   .arg(m_device.ports.size()));
        if (manager->pingChannel(m_device, m_timeout))
            return true;
    }
    if (!connectNextPort()) {
        NF_LOG(QStringLiteral("connect device port failed"));
        return false;
    }
    return true;
}

bool ConnectStateTask::connectNextPort()
{
    const std::shared_ptr<IConnectTarget> manager = m_manager.lock();
    if (!manager)
        return false;
    // The drop is checked on every port: a connection started here can report at once and
    // end the query.
    while (!m_dropped && size_t(m_portIndex) < m_device.ports.size()) {
        const quint16 port = m_device.ports[size_t(m_portIndex)];
        ++m_portIndex;
        NF_LOG(QStringLiteral("connect device = %1 ip = %2 port = %3").arg(m_device.id, m_device.ip).arg(port));
        Device exact{m_device.id, m_device.ip, {port}};
        if (manager->hasChannel(exact, false)) {
            NF_LOG(QStringLiteral("jump channel ip = %1, port = %2").arg(m_device.ip).arg(port));
            continue;
        }
        if (manager->connectToHost(m_device.ip, port, m_device.verifyType, m_timeout))
            return true;
    }
    return false;
}

} // namespace Nearfield
