#pragma once

#include <nearfield/nearfield_export.h>

#include <QMetaType>
#include <QString>

#include <vector>

namespace Nearfield {

// A peer to reach: the host's own id for it, its IPv4 address and its ports, tried in order.
struct NEARFIELD_EXPORT Device
{
    QString id;
    QString ip;
    std::vector<quint16> ports;
};

// A device plus how its channel admits the peer (1: token service, 3: local delegate).
struct NEARFIELD_EXPORT DeviceEx
{
    QString id;
    QString ip;
    std::vector<quint16> ports;
    qint32 verifyType = -1;
};

} // namespace Nearfield

Q_DECLARE_METATYPE(Nearfield::Device)
Q_DECLARE_METATYPE(Nearfield::DeviceEx)
