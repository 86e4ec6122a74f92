#pragma once

#include <QtGlobal>

#include <algorithm>
#include <memory>

namespace Nearfield {

// A byte ring of fixed capacity; no locking of its own. Equal positions mean full when the
// full flag is set and empty otherwise.
class RingBuffer
{
public:
    explicit RingBuffer(qint64 capacity);

    qint64 capacity() const { return m_capacity; }
    bool isFull() const { return m_full; }
    qint64 readableBytes() const;
    qint64 writableBytes() const { return m_capacity - readableBytes(); }
    qint64 readPosition() const { return m_read; }
    qint64 writePosition() const { return m_write; }

    // Moves up to count bytes out of the ring in one or two pieces, calling
    // visitor(piece in the ring, piece length, offset in the caller's buffer) once per piece.
    template<typename Visitor>
    qint64 read(qint64 count, Visitor &&visitor);
    template<typename Visitor>
    qint64 write(qint64 count, Visitor &&visitor);

    // Lets producer(piece in the ring, piece length) fill up to count bytes of free space and
    // keeps what it answers it produced; stops at the first short or failed piece.
    template<typename Producer>
    qint64 fill(qint64 count, Producer &&producer);

    qint64 skip(qint64 count);
    qint64 write(const char *source, qint64 count);
    // Copies without consuming; the ring is left exactly as it was, full flag included.
    qint64 peek(qint64 offset, char *destination, qint64 count);
    // Where pattern first starts at or after from, counted from the read position, searched
    // in place; -1 when it is not in the ring.
    qint64 indexOf(const char *pattern, qint64 length, qint64 from) const;
    void reset();

private:
    bool m_full = false;
    std::unique_ptr<char[]> m_data;
    qint64 m_capacity = 0;
    qint64 m_read = 0;
    qint64 m_write = 0;
};

template<typename Visitor>
qint64 RingBuffer::read(qint64 count, Visitor &&visitor)
{
    const qint64 n = std::min(count, readableBytes());
    if (n <= 0)
        return 0;
    m_full = false;
    if (m_write <= m_read) {
        const qint64 first = std::min(n, m_capacity - m_read);
        visitor(m_data.get() + m_read, first, qint64(0));
        if (n > first)
            visitor(m_data.get(), n - first, first);
    } else {
        visitor(m_data.get() + m_read, n, qint64(0));
    }
    m_read = (m_read + n) % m_capacity;
    return n;
}

template<typename Visitor>
qint64 RingBuffer::write(qint64 count, Visitor &&visitor)
{
    const qint64 n = std::min(count, writableBytes());
    if (n <= 0)
        return 0;
    if (m_write >= m_read) {
        const qint64 first = std::min(n, m_capacity - m_write);
        visitor(m_data.get() + m_write, first, qint64(0));
        if (n > first)
            visitor(m_data.get(), n - first, first);
    } else {
        visitor(m_data.get() + m_write, n, qint64(0));
    }
    m_write = (m_write + n) % m_capacity;
    m_full = m_write == m_read;
    return n;
}

template<typename Producer>
qint64 RingBuffer::fill(qint64 count, Producer &&producer)
{
    qint64 total = 0;
    qint64 left = std::min(count, writableBytes());
    while (left > 0) {
        // Free space runs from the write position to the read position or the ring's end.
        const qint64 end = m_write >= m_read ? m_capacity : m_read;
        const qint64 piece = std::min(left, end - m_write);
        const qint64 got = std::min<qint64>(producer(m_data.get() + m_write, piece), piece);
        if (got <= 0)
            break;
        m_write = (m_write + got) % m_capacity;
        m_full = m_write == m_read;
        total += got;
        left -= got;
        if (got < piece)
            break;
    }
    return total;
}

} // namespace Nearfield
