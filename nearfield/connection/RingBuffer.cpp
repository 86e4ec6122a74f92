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

qint64 RingBuffer::indexOf(const char *pattern, qint64 length, qint64 from) const
{
    const qint64 readable = readableBytes();
    if (length <= 0 || from < 0 || readable - from < length)
        return -1;
    const auto byteAt = [this](qint64 index) { return m_data[size_t((m_read + index) % m_capacity)]; };
    const qint64 lastStart = readable - length;
    qint64 at = from;
    while (at <= lastStart) {
        // Jump to the next candidate first byte inside the contiguous piece that holds it.
        const qint64 position = (m_read + at) % m_capacity;
        const qint64 pieceEnd = std::min(lastStart - at + 1, m_capacity - position);
        const void *hit = std::memchr(m_data.get() + position, pattern[0], size_t(pieceEnd));
        if (!hit) {
            at += pieceEnd;
            continue;
        }
        at += static_cast<const char *>(hit) - (m_data.get() + position);
        qint64 matched = 1;
        while (matched < length && byteAt(at + matched) == pattern[matched])
            ++matched;
        if (matched == length)
            return at;
        ++at;
    }
    return -1;
}

void RingBuffer::reset()
{
    m_read = 0;
    m_write = 0;
    m_full = false;
}

} // namespace Nearfield
