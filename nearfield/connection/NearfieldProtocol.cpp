#include "nearfield/connection/NearfieldProtocol.h"

#include <sstream>

namespace Nearfield {

ProtocolType protocolTypeFromWire(qint32 value)
{
    return value >= qint32(ProtocolType::Ping) && value <= qint32(ProtocolType::Ack) ? ProtocolType(value)
                                                                                    : ProtocolType::Unknown;
}

qint64 toInt64(const QString &text)
{
    // The stream leaves 0 when no digit is read and saturates on overflow.
    std::istringstream in(text.toStdString());
    long long value = 0;
    in >> value;
    return static_cast<qint64>(value);
}

} // namespace Nearfield
