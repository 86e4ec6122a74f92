#pragma once

#include <nearfield/nearfield_export.h>

#include <QMetaType>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <utility>
#include <vector>

namespace Nearfield {

// A peer to reach: the host's own id for it (only carried back), its IPv4 address and its
// ports, tried and searched in this order.
struct NEARFIELD_EXPORT Device
{
    QString id;
    QString ip;
    std::vector<quint16> ports;
};

// A device plus how its channel admits the peer (1: token service, 3: local delegate).
// Derived, so that a DeviceEx passes wherever a Device is asked for.
struct NEARFIELD_EXPORT DeviceEx : Device
{
    qint32 verifyType = -1;
};

// The outcome of one connection query: one pair per distinct device id, in ascending order of
// id, with the port through which the device was reached or 0.
using ConnectHostCallback = std::function<void(qint64 queryId, const std::vector<std::pair<Device, quint16>> &results)>;

} // namespace Nearfield

Q_DECLARE_METATYPE(Nearfield::Device)
Q_DECLARE_METATYPE(Nearfield::DeviceEx)
