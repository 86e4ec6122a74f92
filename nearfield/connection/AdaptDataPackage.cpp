#include "nearfield/connection/AdaptDataPackage.h"

#include <QDataStream>
#include <QIODevice>
#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <utility>

namespace Nearfield {

AdaptDataPackage::AdaptDataPackage(QObject *parent)
    : AdaptPackage(parent)
{
}

AdaptDataPackage::~AdaptDataPackage() = default;

bool AdaptDataPackage::read(QDataStream &stream)
{
    // The factory has consumed version and type; the rest of the body is what the device holds.
    QIODevice *device = stream.device();
    if (!device)
        return false;
    const qint32 payloadLength = readHead(stream, device->bytesAvailable() + 2);
    if (payloadLength < 0)
        return false;
    BufferPool *const buffers = std::exchange(m_payloadBuffers, nullptr);
    if (buffers && payloadLength > 0 && payloadLength <= buffers->bufferSize()) {
        QByteArray &buffer = buffers->acquire(payloadLength);
        stream.readRawData(buffer.data(), payloadLength);
        m_data = buffer;
    } else {
        m_data.resize(payloadLength);
        if (payloadLength > 0)
            stream.readRawData(m_data.data(), payloadLength);
    }
    return stream.status() == QDataStream::Ok;
}

qint32 AdaptDataPackage::readHead(QDataStream &stream, qint64 bodyBytes)
{
    qint32 payloadLength = 0;
    quint16 headerLength = 0;
    stream >> payloadLength >> headerLength;
    if (stream.status() != QDataStream::Ok)
        return -1;
    m_headerLength = headerLength;

    // Every stated length is checked against the bytes present before anything is sized,
    // so a peer cannot make us allocate beyond its frame or read past it.
    const qint64 bodyHeader = std::max<qint64>(headerLength, headerSize());
    if (payloadLength < 0 || bodyHeader + qint64(payloadLength) > bodyBytes)
        return -1;

    readExtraHeader(stream);
    if (headerLength > headerSize())
        stream.skipRawData(headerLength - headerSize());
    return stream.status() == QDataStream::Ok ? payloadLength : -1;
}

int AdaptDataPackage::writeHead(char *out) const
{
    // Big-endian, as a data stream writes it.
    out[0] = char(m_version);
    out[1] = char(quint8(qint32(m_adaptType)));
    qToBigEndian<qint32>(qint32(m_data.size()), out + 2);
    qToBigEndian<quint16>(headerSize(), out + 6);
    writeExtraHeader(out + AdaptBodyHeaderSize);
    return headerSize();
}

void AdaptDataPackage::write(QDataStream &stream) const
{
    if (m_adaptType == AdaptType::None)
        return;
    char head[BlockBodyHeaderSize];
    Q_ASSERT(headerSize() <= BlockBodyHeaderSize);
    stream.writeRawData(head, writeHead(head));
    stream.writeRawData(m_data.constData(), m_data.size());
}

qint64 AdaptDataPackage::writeTo(char *out) const
{
    if (m_adaptType == AdaptType::None)
        return 0;
    const int head = writeHead(out);
    if (!m_data.isEmpty())
        std::memcpy(out + head, m_data.constData(), size_t(m_data.size()));
    return head + qint64(m_data.size());
}

void AdaptDataPackage::readExtraHeader(QDataStream &)
{
}

void AdaptDataPackage::writeExtraHeader(char *) const
{
}

quint16 AdaptDataPackage::headerSize() const
{
    return AdaptBodyHeaderSize;
}

void AdaptDataPackage::reset()
{
    m_taskId = 0;
    m_version = AdaptBodyVersion;
    m_headerLength = 0;
    m_timeout = 0;
    m_encrypt = false;
    m_data.clear();
    m_adaptType = AdaptType::None;
    m_priority = SendPriority::Request;
    m_cancelFlag.reset();
    m_payloadBuffers = nullptr;
}

} // namespace Nearfield
