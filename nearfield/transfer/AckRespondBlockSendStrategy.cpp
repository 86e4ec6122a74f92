#include "nearfield/transfer/AckRespondBlockSendStrategy.h"

#include "nearfield/core/NearDataCacheManager_p.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/transfer/FileTransferController.h"
#include "nearfield/transfer/SenderBlockTask.h"

#include <algorithm>

namespace Nearfield {

namespace {

bool isOfFile(const std::shared_ptr<SenderBlockTask> &task, const QString &fileId)
{
    return task && task->getBlockInfo().fileId.compare(fileId, Qt::CaseInsensitive) == 0;
}

} // namespace

AckRespondBlockSendStrategy::AckRespondBlockSendStrategy(const std::weak_ptr<FileTransferController> &controller)
    : AckRespondBlockSendStrategy(controller, NearDataCacheManager::instance()->dataSendPerSecond())
{
}

AckRespondBlockSendStrategy::AckRespondBlockSendStrategy(const std::weak_ptr<FileTransferController> &controller,
                                                         qint64 bytesPerSecond, int window)
    : BlockSendSpeedStrategyBase(controller)
    , window(std::max(1, window))
    , pacer(bytesPerSecond)
{
    paceTimer.setSingleShot(true);
    paceTimer.setTimerType(Qt::PreciseTimer);
    connect(&paceTimer, &QTimer::timeout, this, &AckRespondBlockSendStrategy::onPaceTimeout);
    if (pacer.isPacing())
        NF_LOG(QStringLiteral("dataSendPerSecond = %1").arg(pacer.bytesPerSecond()));
}

AckRespondBlockSendStrategy::~AckRespondBlockSendStrategy() = default;

void AckRespondBlockSendStrategy::dropQueuedBlocks(const QString &fileId)
{
    // The file's blocks in flight will not be acknowledged by a peer that paused or cancelled
    // it, and its blocks waiting for their time must not go: their places are freed for the
    // other files.
    paced.erase(std::remove_if(paced.begin(), paced.end(),
                               [&fileId](const std::shared_ptr<SenderBlockTask> &task) { return isOfFile(task, fileId); }),
                paced.end());
    forgetBlockTasks(fileId);
    requestNextBlockIfAllowed();
}

void AckRespondBlockSendStrategy::addBlockTask(const std::shared_ptr<SenderBlockTask> &task)
{
    if (!pacer.isPacing()) {
        sendBlockTask(task);
        return;
    }
    paced.push_back(task);
    onPaceTimeout();
}

void AckRespondBlockSendStrategy::onPaceTimeout()
{
    while (!paced.empty() && pacer.waitMs() == 0) {
        const std::shared_ptr<SenderBlockTask> task = paced.front();
        paced.pop_front();
        if (!task)
            continue;
        pacer.spend(task->getSize());
        sendBlockTask(task);
    }
    if (!paced.empty() && !paceTimer.isActive())
        paceTimer.start(int(std::max<qint64>(1, pacer.waitMs())));
}

bool AckRespondBlockSendStrategy::canRequestNextBlock()
{
    // A block being read, or waiting for its time, takes its place already: the write and the
    // acknowledgement of one block could otherwise each start a read, and the reads outrun the
    // window.
    const std::shared_ptr<FileTransferController> reader = lockController();
    const int reading = reader ? reader->pendingReadCount() : 0;
    return awaitingAckCount() + reading + pacedCount() < connectionWindow;
}

bool AckRespondBlockSendStrategy::canReadBlockOf(const QString &fileId)
{
    const std::shared_ptr<FileTransferController> reader = lockController();
    const int reading = reader ? reader->pendingReadCount(fileId) : 0;
    return awaitingAckCount(fileId) + reading + pacedCountOf(fileId) < window;
}

int AckRespondBlockSendStrategy::pacedCountOf(const QString &fileId) const
{
    return int(std::count_if(paced.begin(), paced.end(),
                             [&fileId](const std::shared_ptr<SenderBlockTask> &task) { return isOfFile(task, fileId); }));
}

void AckRespondBlockSendStrategy::onBlockWritten(qint64 taskId, bool ok)
{
    // A block that will not leave will not be acknowledged either.
    if (!ok)
        forgetBlockTask(taskId);
    requestNextBlockIfAllowed();
}

} // namespace Nearfield
