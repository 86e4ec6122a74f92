#include "nearfield/connection/NearfieldPackage.h"

#include "nearfield/core/NearfieldFormats_p.h"

#include <QDataStream>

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
    stream << PackageMagic << PackageHeaderVersion << PackageHeaderLength << bodyLength << taskId()
           << qint8(qint32(m_headerType)) << (m_encrypted ? EncryptedMarker : PlainMarker);
}

bool NearfieldPackage::readHeader(QDataStream &stream)
{
    qint8 headerType = 0;
    quint8 marker = 0;
    stream >> m_magic >> m_headerVersion >> m_headerLength >> m_bodyLength >> m_taskId >> headerType >> marker;
    m_headerType = protocolTypeFromWire(headerType);
    m_encrypted = marker == EncryptedMarker;
    if (m_headerLength > PackageHeaderLength)
        stream.skipRawData(m_headerLength - PackageHeaderLength);
    return stream.status() == QDataStream::Ok;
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
