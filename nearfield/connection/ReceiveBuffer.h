#pragma once

#include "nearfield/connection/NearfieldProtocol.h"
#include "nearfield/connection/RingBuffer.h"

#include <QByteArray>
#include <QMutex>

namespace Nearfield {

// One connection's received bytes: filled on the main thread, consumed on the parse thread.
// Every operation holds the mutex for its whole run, so each is atomic.
class ReceiveBuffer
{
public:
    explicit ReceiveBuffer(qint64 capacity = ReceiveBufferSize);

    // Keeps as many bytes as there is room for and answers how many that was.
    qint64 append(const QByteArray &bytes);
    qint64 append(const char *bytes, qint64 count);
    // Lets reader(destination, length) write up to count bytes straight into the free space,
    // answering how many it wrote; no copy in between.
    template<typename Reader>
    qint64 appendFrom(qint64 count, Reader &&reader);
    void clear();
    qint64 skip(qint64 count);
    qint64 freeSpace() const;
    QByteArray peek(qint64 offset, qint64 count) const;
    // Into the caller's storage; answers how many bytes were copied.
    qint64 peek(qint64 offset, char *destination, qint64 count) const;
    QByteArray copyAll() const;
    // Where pattern first starts at or after from, searched in place; -1 when not buffered.
    qint64 indexOf(const QByteArray &pattern, qint64 from) const;
    // Bytes dropped from the front (skipped or cleared) since construction: turns offsets of
    // an earlier moment into offsets of now.
    qint64 consumed() const;
    qint32 size() const;
    bool isFull() const;
    bool isEmpty() const;
    qint64 capacity() const { return m_ring.capacity(); }

private:
    mutable QMutex m_mutex;
    // Peeking restores the ring's positions, so it does not change what the buffer holds.
    mutable RingBuffer m_ring;
    qint64 m_consumed = 0;
};

template<typename Reader>
qint64 ReceiveBuffer::appendFrom(qint64 count, Reader &&reader)
{
    QMutexLocker lock(&m_mutex);
    return m_ring.fill(count, reader);
}

} // namespace Nearfield
