#include "nearfield/connection/NearfieldPackage.h"

#include "nearfield/core/NearfieldFormats_p.h"

#include <QDataStream>
#include <QtEndian>

namespace Nearfield {

NearfieldPackage::NearfieldPackage(QObject *parent)
    : BasePackage(parent)
{
}

NearfieldPackage::~NearfieldPackage() = default;

QString NearfieldPackage::handlerKey() const
{
    return makeHandlerKey(qint32(m_headerType));
}

void NearfieldPackage::writeHeader(QDataStream &stream, qint32 bodyLength) const
{
    char bytes[PackageHeaderLength];
    writeHeader(bytes, bodyLength);
    stream.writeRawData(bytes, PackageHeaderLength);
}

void NearfieldPackage::writeHeader(char *out, qint32 bodyLength) const
{
    qToBigEndian<quint32>(PackageMagic, out);
    out[4] = char(PackageHeaderVersion);
    qToBigEndian<quint16>(PackageHeaderLength, out + 5);
    qToBigEndian<qint32>(bodyLength, out + 7);
    qToBigEndian<qint64>(taskId(), out + 11);
    out[19] = char(qint8(qint32(m_headerType)));
    out[20] = char(m_encrypted ? EncryptedMarker : PlainMarker);
}

bool NearfieldPackage::readHeader(QDataStream &stream)
{
    char bytes[PackageHeaderLength];
    if (stream.readRawData(bytes, PackageHeaderLength) != PackageHeaderLength) {
        stream.setStatus(QDataStream::ReadPastEnd);
        return false;
    }
    readHeader(bytes, PackageHeaderLength);
    if (m_headerLength > PackageHeaderLength)
        stream.skipRawData(m_headerLength - PackageHeaderLength);
    return stream.status() == QDataStream::Ok;
}

bool NearfieldPackage::readHeader(const char *bytes, qint64 size)
{
    // Big-endian, as a data stream writes it; read in place, once per frame, with no stream.
    if (size < PackageHeaderLength)
        return false;
    m_magic = qFromBigEndian<quint32>(bytes);
    m_headerVersion = quint8(bytes[4]);
    m_headerLength = qFromBigEndian<quint16>(bytes + 5);
    m_bodyLength = qFromBigEndian<qint32>(bytes + 7);
    m_taskId = qFromBigEndian<qint64>(bytes + 11);
    m_headerType = protocolTypeFromWire(qint8(bytes[19]));
    m_encrypted = quint8(bytes[20]) == EncryptedMarker;
    return size >= m_headerLength;
}

void NearfieldPackage::reset()
{
    BasePackage::reset();
    m_magic = 0;
    m_headerVersion = 0;
    m_headerLength = 0;
    m_bodyLength = 0;
    m_taskId = 0;
    m_headerType = ProtocolType::Unknown;
    m_body.reset();
    m_encrypted = true;
}

} // namespace Nearfield
