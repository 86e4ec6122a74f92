#include "nearfield/connection/ReceiveBuffer.h"

#include <QMutexLocker>

namespace Nearfield {

ReceiveBuffer::ReceiveBuffer(qint64 capacity)
    : m_ring(capacity)
{
}

qint64 ReceiveBuffer::append(const QByteArray &bytes)
{
    return append(bytes.constData(), bytes.size());
}

qint64 ReceiveBuffer::append(const char *bytes, qint64 count)
{
    QMutexLocker lock(&m_mutex);
    return m_ring.write(bytes, count);
}

void ReceiveBuffer::clear()
{
    QMutexLocker lock(&m_mutex);
    m_consumed += m_ring.readableBytes();
    m_ring.reset();
}

qint64 ReceiveBuffer::skip(qint64 count)
{
    QMutexLocker lock(&m_mutex);
    const qint64 skipped = m_ring.skip(count);
    m_consumed += skipped;
    return skipped;
}

qint64 ReceiveBuffer::freeSpace() const
{
    QMutexLocker lock(&m_mutex);
    return m_ring.writableBytes();
}

QByteArray ReceiveBuffer::peek(qint64 offset, qint64 count) const
{
    QMutexLocker lock(&m_mutex);
    // Never size the copy beyond what is buffered, whatever the caller asks for.
    const qint64 available = m_ring.readableBytes() - std::max<qint64>(offset, 0);
    const qint64 n = std::min(count, available);
    if (n <= 0)
        return QByteArray();
    QByteArray out(int(n), Qt::Uninitialized);
    m_ring.peek(offset, out.data(), n);
    return out;
}

qint64 ReceiveBuffer::peek(qint64 offset, char *destination, qint64 count) const
{
    QMutexLocker lock(&m_mutex);
    // The ring copies no more than it holds past the offset.
    return m_ring.peek(offset, destination, count);
}

QByteArray ReceiveBuffer::copyAll() const
{
    QMutexLocker lock(&m_mutex);
    const qint64 n = m_ring.readableBytes();
    QByteArray out(int(n), Qt::Uninitialized);
    if (n > 0)
        m_ring.peek(0, out.data(), n);
    return out;
}

qint64 ReceiveBuffer::indexOf(const QByteArray &pattern, qint64 from) const
{
    QMutexLocker lock(&m_mutex);
    return m_ring.indexOf(pattern.constData(), pattern.size(), from);
}

qint64 ReceiveBuffer::consumed() const
{
    QMutexLocker lock(&m_mutex);
    return m_consumed;
}

qint32 ReceiveBuffer::size() const
{
    QMutexLocker lock(&m_mutex);
    return qint32(m_ring.readableBytes());
}

bool ReceiveBuffer::isFull() const
{
    QMutexLocker lock(&m_mutex);
    return m_ring.isFull();
}

bool ReceiveBuffer::isEmpty() const
{
    QMutexLocker lock(&m_mutex);
    return m_ring.readableBytes() == 0;
}

} // namespace Nearfield
