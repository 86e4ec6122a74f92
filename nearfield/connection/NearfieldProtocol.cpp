#include "nearfield/connection/NearfieldProtocol.h"

#include <limits>
#include <sstream>

namespace Nearfield {

ProtocolType protocolTypeFromWire(qint32 value)
{
    return value >= qint32(ProtocolType::Ping) && value <= qint32(ProtocolType::Ack) ? ProtocolType(value)
                                                                                    : ProtocolType::Unknown;
}

qint64 toInt64(const QString &text)
{
    // The ids a sender makes are plain decimals of up to 19 digits: read at once when they fit.
    // A stream per block cost more than the rest of its header.
    constexpr int kDigitsInUnsigned = 19;
    const QChar *p = text.constData();
    const QChar *end = p + text.size();
    const bool negative = p != end && *p == QLatin1Char('-');
    if (negative)
        ++p;
    if (p != end && end - p <= kDigitsInUnsigned) {
        quint64 value = 0;
        for (; p != end && p->unicode() >= '0' && p->unicode() <= '9'; ++p)
            value = value * 10 + quint64(p->unicode() - '0');
        const quint64 largest = quint64(std::numeric_limits<qint64>::max()) + (negative ? 1 : 0);
        if (p == end && value <= largest)
            return negative ? qint64(0 - value) : qint64(value);
    }
    // The stream leaves 0 when no digit is read and saturates on overflow.
    std::istringstream in(text.toStdString());
    long long value = 0;
    in >> value;
    return static_cast<qint64>(value);
}

} // namespace Nearfield
