/*
 * Builds and reads the framed datagrams of the IP-exhaustive exchange and the JSON inside them. On
 * the way out a payload is size-checked and put behind an 11-byte header; on the way in
 * parseDiscoverUdpPackage() takes the frame apart and one of the two JSON readers then handles its
 * payload. Framing is read leniently, with missing fields as 0 and a short payload accepted, while
 * the JSON readers are strict and touch the caller's variables only after everything has been
 * accepted.
 */
#include "discover/DiscoverUdpPackage_p.h"

#include "discover/DiscoverKeys_p.h"
#include "nearfield/core/JsonFields_p.h"
#include "nearfield/core/NearfieldJson_p.h"
#include "nearfield/core/NearfieldLog_p.h"

#include <QtEndian>

#include <cmath>

namespace Discover {

namespace {

// The same four bytes as kDiscoverUdpMagic in big-endian order; the two must change together, or
// built datagrams would no longer be recognised.
const char kMagicBytes[] = {char(0x5B), char(0x83), char(0x79), char(0xB1)};

// Reads a big-endian field at offset when the whole field is there, else 0.
template<typename T>
T fieldAt(const QByteArray &bytes, int offset)
{
    if (offset < 0 || bytes.size() - offset < int(sizeof(T)))
        return T(0);
    return qFromBigEndian<T>(bytes.constData() + offset);
}

// A port is a whole number from 0 to 65535; a larger one is refused rather than cut to 16 bits,
// which would turn 70000 into 4464.
bool readPort(const Json::Value &member, quint16 *port)
{
    // A null member counts as port 0, while text, booleans, arrays and objects are refused.
    switch (member.type()) {
    case Json::nullValue:
        *port = 0;
        return true;
    case Json::intValue:
        if (member.asInt64() < 0 || member.asInt64() > 65535)
            return false;
        *port = quint16(member.asInt64());
        return true;
    case Json::uintValue:
        if (member.asUInt64() > 65535)
            return false;
        *port = quint16(member.asUInt64());
        return true;
    case Json::realValue: {
        const double number = member.asDouble();
        // The range test is negated so that NaN, for which every comparison is false, is refused
        // too. 80.0 passes and 80.5 does not.
        if (!(number >= 0 && number <= 65535) || std::floor(number) != number)
            return false;
        *port = quint16(number);
        return true;
    }
    default:
        return false;
    }
}

} // namespace

QByteArray buildDiscoverUdpPackage(int type, const QByteArray &payload)
{
    // The limit includes the header, so a payload may have at most 60000 - 11 = 59989 bytes.
    if (payload.size() > kMaxDiscoverDatagramSize - kDiscoverUdpHeaderSize) {
        DISCOVER_LOG(QStringLiteral("datagram of type %1 refused: payload of %2 bytes exceeds %3 bytes")
                         .arg(type)
                         .arg(payload.size())
                         .arg(kMaxDiscoverDatagramSize - kDiscoverUdpHeaderSize));
        return QByteArray();
    }
    // The buffer starts uninitialized, so the writes below must cover every header byte: magic at
    // 0 to 3, version at 4, type at 5 and 6, length at 7 to 10.
    QByteArray datagram(kDiscoverUdpHeaderSize + payload.size(), Qt::Uninitialized);
    char *out = datagram.data();
    qToBigEndian<quint32>(kDiscoverUdpMagic, out);
    out[4] = char(1);
    // Written from a signed 16-bit value; the peer reads the same two bytes back unsigned.
    qToBigEndian<qint16>(qint16(type), out + 5);
    qToBigEndian<qint32>(qint32(payload.size()), out + 7);
    if (!payload.isEmpty())
        memcpy(out + kDiscoverUdpHeaderSize, payload.constData(), size_t(payload.size()));
    return datagram;
}

bool parseDiscoverUdpPackage(const QByteArray &datagram, DiscoverUdpPackage *package)
{
    if (!package)
        return false;
    // The magic may stand anywhere in the datagram; bytes ahead of it are skipped and all offsets
    // count from where it was found.
    const int magic = datagram.indexOf(QByteArray::fromRawData(kMagicBytes, int(sizeof kMagicBytes)));
    if (magic < 0)
        return false;
    const int versionAt = magic + 4;
    const int payloadAt = magic + kDiscoverUdpHeaderSize;
    const qint32 length = fieldAt<qint32>(datagram, versionAt + 3);
    const int present = qMax(0, datagram.size() - payloadAt);
    // The announced length comes from the peer and is limited to what arrived: 50 announced with
    // 20 present gives 20, and a negative length gives an empty payload.
    const int taken = length < 0 ? 0 : qMin(length, present);
    package->version = fieldAt<qint8>(datagram, versionAt);
    package->type = fieldAt<quint16>(datagram, versionAt + 1);
    package->data = taken > 0 ? datagram.mid(payloadAt, taken) : QByteArray();
    return true;
}

bool readDiscoverJson(const QByteArray &payload, FindDiscoverServiceInfo *info, int dataKey)
{
    if (!info)
        return false;
    // Starts from a copy of the report, so data items under other keys survive and a failure
    // part-way leaves the caller's report unchanged.
    FindDiscoverServiceInfo read = *info;
    bool kindsOk = false;
    const bool parsed = Nearfield::parseJson(payload, [&](const Json::Value &root) {
        Nearfield::JsonFields fields(root);
        read.serviceName = fields.string(Keys::Service);
        read.ip = fields.string(Keys::Ip);
        read.uuid = fields.string(Keys::Uuid);
        read.datas.insert(dataKey, fields.string(Keys::Data).toUtf8());
        kindsOk = fields.isOk() && readPort(fields.value(Keys::Port), &read.port);
    });
    if (!parsed || !kindsOk)
        return false;
    *info = read;
    return true;
}

bool readDiscoverServiceAndUuid(const QByteArray &payload, QString *service, QString *uuid)
{
    QString readService;
    QString readUuid;
    bool kindsOk = false;
    const bool parsed = Nearfield::parseJson(payload, [&](const Json::Value &root) {
        Nearfield::JsonFields fields(root);
        // A member the caller did not ask for is not read, so its kind can't make the call fail.
        if (service)
            readService = fields.string(Keys::Service);
        if (uuid)
            readUuid = fields.string(Keys::Uuid);
        kindsOk = fields.isOk();
    });
    if (!parsed || !kindsOk)
        return false;
    if (service)
        *service = readService;
    if (uuid)
        *uuid = readUuid;
    return true;
}

} // namespace Discover
