#pragma once

#include "nearfield/core/Device.h"

#include <QString>
#include <QtGlobal>

namespace Nearfield {

// What the connect helper needs of the manager: its channel map and a way to open channels.
// The manager implementation implements it; tests give a fake.
class IConnectTarget
{
public:
    virtual ~IConnectTarget() = default;

    // Makes a client channel to address:port, files it and starts its connection; false when
    // no channel was made.
    virtual bool connectToHost(const QString &address, quint16 port, qint32 verifyType, qint32 timeoutMs) = 0;
    // Whether a channel is filed under one of the device's ports, or with matchByAddress
    // under any port of its address.
    virtual bool hasChannel(const Device &device, bool matchByAddress) = 0;
    // Asks the channel that a search with matchByAddress finds to ping its peer; false when
    // there is none. The pong or the failure comes back as a connection report.
    virtual bool pingChannel(const Device &device, qint32 timeoutMs) = 0;
};

} // namespace Nearfield
