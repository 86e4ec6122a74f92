#pragma once

#include <QMetaType>
#include <QtGlobal>

namespace Nearfield {

// Body type, body byte 1. Core keeps it because its code tables map operation bodies to the
// states they report; the wire codec reads it with adaptTypeFromWire.
enum class AdaptType : qint32 {
    None = 0,
    Message = 1,
    StreamBlock = 2,
    StreamInfo = 3,
    StreamCancel = 4,
    StreamPause = 5,
    StreamContinue = 6,
};

// A value from the wire outside the known range reads as None.
constexpr AdaptType adaptTypeFromWire(qint32 value)
{
    return value >= qint32(AdaptType::Message) && value <= qint32(AdaptType::StreamContinue) ? AdaptType(value)
                                                                                            : AdaptType::None;
}

} // namespace Nearfield

Q_DECLARE_METATYPE(Nearfield::AdaptType)
