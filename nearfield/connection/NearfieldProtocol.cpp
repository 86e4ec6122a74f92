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
    // The ids a sender makes are plain decimals: read at once when they cannot overflow. A stream
    // per block cost more than the rest of its header.
    constexpr int kDigitsThatFit = 18;
    const QChar *p = text.constData();
    const QChar *end = p + text.size();
    const bool negative = p != end && *p == QLatin1Char('-');
    if (negative)
        ++p;
    if (p != end && end - p <= kDigitsThatFit) {
        qint64 value = 0;
        for (; p != end && p->unicode() >= '0' && p->unicode() <= '9'; ++p)
            value = value * 10 + (p->unicode() - '0');
        if (p == end)
            return negative ? -value : value;
    }
    // The stream leaves 0 when no digit is read and saturates on overflow.
    std::istringstream in(text.toStdString());
    long long value = 0;
    in >> value;
    return static_cast<qint64>(value);
}

} // namespace Nearfield
