#include "nearfield/core/BufferPool_p.h"

namespace Nearfield {

BufferPool::BufferPool(int capacity, qint64 bufferSize)
    : m_capacity(capacity)
    , m_bufferSize(bufferSize)
{
}

QByteArray &BufferPool::acquire(qint64 length)
{
    for (QByteArray &buffer : m_buffers) {
        // Detached: the last holder has let go. The count is atomic and only this thread
        // hands out new holders, so it cannot rise meanwhile.
        if (buffer.isDetached()) {
            buffer.resize(int(length));
            return buffer;
        }
    }
    if (m_buffers.size() < m_capacity && length <= m_bufferSize) {
        QByteArray buffer;
        buffer.reserve(int(m_bufferSize));
        buffer.resize(int(length));
        m_buffers.append(buffer);
        return m_buffers.last();
    }
    m_overflow = QByteArray(int(length), Qt::Uninitialized);
    return m_overflow;
}

} // namespace Nearfield
