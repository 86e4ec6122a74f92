#include "nearfield/transfer/AckRespondBlockSendStrategy.h"

#include "nearfield/transfer/FileTransferController.h"

#include <algorithm>

namespace Nearfield {

AckRespondBlockSendStrategy::AckRespondBlockSendStrategy(const std::weak_ptr<FileTransferController> &controller,
                                                         int window)
    : BlockSendSpeedStrategyBase(controller)
    , window(std::max(1, window))
{
}

AckRespondBlockSendStrategy::~AckRespondBlockSendStrategy() = default;

void AckRespondBlockSendStrategy::dropQueuedBlocks(const QString &fileId)
{
    // Nothing waits here, but the file's blocks in flight will not be acknowledged by a peer
    // that paused or cancelled it: their places are freed for the other files.
    forgetBlockTasks(fileId);
    requestNextBlockIfAllowed();
}

void AckRespondBlockSendStrategy::addBlockTask(const std::shared_ptr<SenderBlockTask> &task)
{
    sendBlockTask(task);
}

bool AckRespondBlockSendStrategy::canRequestNextBlock()
{
    // A block being read takes its place already: the write and the acknowledgement of one
    // block could otherwise each start a read, and the reads outrun the window.
    const std::shared_ptr<FileTransferController> reader = lockController();
    const int reading = reader ? reader->pendingReadCount() : 0;
    return awaitingAckCount() + reading < window;
}

void AckRespondBlockSendStrategy::onBlockWritten(qint64 taskId, bool ok)
{
    // A block that will not leave will not be acknowledged either.
    if (!ok)
        forgetBlockTask(taskId);
    requestNextBlockIfAllowed();
}

} // namespace Nearfield
