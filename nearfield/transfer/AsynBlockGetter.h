#pragma once

#include "nearfield/core/IAsynTask_p.h"
#include "nearfield/core/NearFileInfo.h"

#include <QByteArray>
#include <QVector>

#include <memory>

class QFile;

namespace Nearfield {

class CommonSignalObject;

// The block buffers of one reader, reused once every other holder (block task, package)
// has let go, so sending a file does not map and fault in fresh large buffers per block.
// Only the reader's worker thread touches it.
class BlockBufferPool
{
public:
    explicit BlockBufferPool(int capacity = defaultCapacity, qint64 bufferSize = defaultBufferSize);

    // A buffer of length bytes that nobody else holds, to be filled before it is handed out.
    // When every kept buffer is still in use it is a fresh one, kept while there is room.
    QByteArray &acquire(qint64 length);
    int keptCount() const { return m_buffers.size(); }

    static constexpr int defaultCapacity = 4;
    static constexpr qint64 defaultBufferSize = 512000;

private:
    QVector<QByteArray> m_buffers;
    QByteArray m_overflow;
    int m_capacity;
    qint64 m_bufferSize;
};

// Reads one block on the reader's worker thread and emits it through the reader's signal
// object, which may be gone by then.
class AsynBlockGetter : public IAsynTask
{
public:
    AsynBlockGetter(const std::weak_ptr<CommonSignalObject> &signalObject, const std::shared_ptr<QFile> &file,
                    const NearFileInfo &fileInfo, qint64 length, const std::shared_ptr<BlockBufferPool> &buffers);
    ~AsynBlockGetter() override;

    void run() override;

private:
    std::weak_ptr<CommonSignalObject> signalObject;
    std::shared_ptr<QFile> file;
    NearFileInfo fileInfo;
    qint64 length = 0;
    std::shared_ptr<BlockBufferPool> buffers;
};

} // namespace Nearfield
