#pragma once

#include "nearfield/core/Device.h"

#include <QObject>

#include <memory>

namespace Nearfield {

class IConnectTarget;

// One device of one connection query: pings the device's channel when one exists, otherwise
// tries its ports one after the other.
class ConnectStateTask : public QObject
{
    Q_OBJECT
public:
    ConnectStateTask(std::weak_ptr<IConnectTarget> manager, qint64 queryId, const DeviceEx &device, qint32 timeoutMs);

    // Whether an attempt is under way.
    bool start();
    // Whether a further port is being tried; false once the ports are used up.
    bool connectNextPort();
    // The query has ended: no further connection is started for it.
    void drop() { m_dropped = true; }

    qint64 getQueryId() const { return m_queryId; }
    const DeviceEx &getDevice() const { return m_device; }

private:
    std::weak_ptr<IConnectTarget> m_manager;
    qint64 m_queryId = 0;
    DeviceEx m_device;
    qint32 m_portIndex = 0;
    qint32 m_timeout = 0;
    bool m_dropped = false;
};

} // namespace Nearfield
