#pragma once

#include <QByteArray>
#include <QVector>

namespace Nearfield {

// Large buffers of one thread, reused once every other holder has let go, so a stream of file
// blocks does not map and fault in fresh pages for every block. Only the owning thread calls
// acquire; other threads may hold and release copies of what it handed out.
class BufferPool
{
public:
    explicit BufferPool(int capacity, qint64 bufferSize);

    // A buffer of length bytes that nobody else holds, to be filled before it is handed out;
    // its capacity stays reserved, so shrinking it to 0 and filling it again allocates nothing.
    // When every kept buffer is still in use it is a fresh one, kept while there is room.
    QByteArray &acquire(qint64 length);
    int keptCount() const { return m_buffers.size(); }
    qint64 bufferSize() const { return m_bufferSize; }

private:
    QVector<QByteArray> m_buffers;
    QByteArray m_overflow;
    int m_capacity;
    qint64 m_bufferSize;
};

} // namespace Nearfield
