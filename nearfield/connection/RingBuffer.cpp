#include "nearfield/connection/RingBuffer.h"

#include <cstring>

namespace Nearfield {

RingBuffer::RingBuffer(qint64 capacity)
    : m_data(new char[std::max<qint64>(capacity, 1)])
    , m_capacity(std::max<qint64>(capacity, 1))
{
}

qint64 RingBuffer::readableBytes() const
{
    if (m_write == m_read)
        return m_full ? m_capacity : 0;
    if (m_write > m_read)
        return m_write - m_read;
    return m_write + m_capacity - m_read;
}

qint64 RingBuffer::skip(qint64 count)
{
    return read(count, [](char *, qint64, qint64) {});
}

qint64 RingBuffer::write(const char *source, qint64 count)
{
    return write(count, [source](char *piece, qint64 length, qint64 offset) {
        std::memcpy(piece, source + offset, size_t(length));
    });
}

qint64 RingBuffer::peek(qint64 offset, char *destination, qint64 count)
{
    const bool full = m_full;
    const qint64 readPos = m_read;
    const qint64 writePos = m_write;
    skip(offset);
    const qint64 copied = read(count, [destination](char *piece, qint64 length, qint64 at) {
        std::memcpy(destination + at, piece, size_t(length));
    });
    m_full = full;
    m_read = readPos;
    m_write = writePos;
    return copied;
}

void RingBuffer::reset()
{
    m_read = 0;
    m_write = 0;
    m_full = false;
}

} // namespace Nearfield
