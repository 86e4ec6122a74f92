#pragma once

#include "nearfield/core/BufferPool_p.h"
#include "nearfield/core/IAsynTask_p.h"
#include "nearfield/core/NearFileInfo.h"

#include <QByteArray>

#include <memory>

class QFile;

namespace Nearfield {

class CommonSignalObject;

// The block buffers of one reader, reused once every other holder (block task, package)
// has let go. Only the reader's worker thread acquires them.
class BlockBufferPool : public BufferPool
{
public:
    explicit BlockBufferPool(int capacity = defaultCapacity, qint64 bufferSize = defaultBufferSize)
        : BufferPool(capacity, bufferSize)
    {
    }

    static constexpr int defaultCapacity = 4;
    static constexpr qint64 defaultBufferSize = 512000;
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
