#pragma once

#include "nearfield/core/BufferPool_p.h"
#include "nearfield/core/IAsynTask_p.h"
#include "nearfield/core/NearFileInfo.h"
#include "nearfield/core/TransferSizes_p.h"
#include "nearfield/transfer/SourceStamp.h"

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
    static constexpr qint64 defaultBufferSize = Sizes::BlockReadBufferBytes;
};

// Reads one block on the reader's worker thread and emits it through the reader's signal
// object, which may be gone by then. With a valid stamp (the file's last block), the source
// must still match it once the block is read: a file changed meanwhile is not completed.
class AsynBlockGetter : public IAsynTask
{
public:
    AsynBlockGetter(const std::weak_ptr<CommonSignalObject> &signalObject, const std::shared_ptr<QFile> &file,
                    const NearFileInfo &fileInfo, qint64 length, const std::shared_ptr<BlockBufferPool> &buffers,
                    const SourceStamp &stamp = SourceStamp());
    ~AsynBlockGetter() override;

    void run() override;

private:
    std::weak_ptr<CommonSignalObject> signalObject;
    std::shared_ptr<QFile> file;
    NearFileInfo fileInfo;
    qint64 length = 0;
    std::shared_ptr<BlockBufferPool> buffers;
    SourceStamp stamp;
};

} // namespace Nearfield
