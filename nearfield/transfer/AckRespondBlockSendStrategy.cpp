#include "nearfield/transfer/AckRespondBlockSendStrategy.h"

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
    return awaitingAckCount() < window;
}

void AckRespondBlockSendStrategy::onBlockWritten(qint64 taskId, bool ok)
{
    // A block that will not leave will not be acknowledged either.
    if (!ok)
        forgetBlockTask(taskId);
    requestNextBlockIfAllowed();
}

} // namespace Nearfield
