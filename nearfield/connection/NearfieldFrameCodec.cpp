#include "nearfield/connection/NearfieldFrameCodec.h"

#include "nearfield/connection/NearfieldProtocol.h"

#include <QtEndian>

namespace Nearfield {

namespace {

constexpr int MagicSize = 4;
constexpr int HeaderLengthOffset = 5;
constexpr int BodyLengthOffset = 7;

NearfieldFrameCodec::FrameSize protocolError(const QString &error)
{
    NearfieldFrameCodec::FrameSize result;
    result.status = NearfieldFrameCodec::FrameSize::ProtocolError;
    result.error = error;
    return result;
}

} // namespace

QByteArray NearfieldFrameCodec::magicBytes()
{
    char bytes[MagicSize];
    qToBigEndian(PackageMagic, bytes);
    return QByteArray(bytes, MagicSize);
}

NearfieldFrameCodec::MagicResult NearfieldFrameCodec::findMagic(const QByteArray &bytes, qint64 &offset)
{
    if (bytes.size() < MagicSize)
        return MagicWait;
    const int index = bytes.indexOf(magicBytes());
    if (index < 0)
        return MagicMissing;
    offset = index;
    return MagicFound;
}

NearfieldFrameCodec::FrameSize NearfieldFrameCodec::frameSize(const QByteArray &header, qint64 maxFrameSize)
{
    if (header.size() < PackageHeaderLength)
        return FrameSize();
    const uchar *bytes = reinterpret_cast<const uchar *>(header.constData());
    if (qFromBigEndian<quint32>(bytes) != PackageMagic)
        return protocolError(QStringLiteral("wrong magic"));
    // The body is read right after byte 20; a longer header would move it under the framing's feet.
    const quint16 headerLength = qFromBigEndian<quint16>(bytes + HeaderLengthOffset);
    if (headerLength != PackageHeaderLength)
        return protocolError(QStringLiteral("header length %1").arg(headerLength));
    const qint32 bodyLength = qFromBigEndian<qint32>(bytes + BodyLengthOffset);
    const qint64 size = qint64(PackageHeaderLength) + qint64(bodyLength);
    if (bodyLength < 0 || size > maxFrameSize)
        return protocolError(QStringLiteral("frame size %1 outside %2..%3").arg(size).arg(PackageHeaderLength).arg(maxFrameSize));
    FrameSize result;
    result.status = FrameSize::Ready;
    result.size = size;
    return result;
}

} // namespace Nearfield
