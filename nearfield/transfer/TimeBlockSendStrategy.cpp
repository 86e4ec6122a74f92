#include "nearfield/transfer/TimeBlockSendStrategy.h"

#include "nearfield/core/AckInfo_p.h"
#include "nearfield/core/NearDataCacheManager_p.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/core/TransferSizes_p.h"
#include "nearfield/transfer/FileTransferController.h"
#include "nearfield/transfer/SenderBlockTask.h"

#include <QMetaObject>

#include <algorithm>

namespace Nearfield {

TimeBlockSendStrategy::TimeBlockSendStrategy(const std::weak_ptr<FileTransferController> &controller)
    : TimeBlockSendStrategy(controller, NearDataCacheManager::instance()->dataSendPerSecond())
{
}

TimeBlockSendStrategy::TimeBlockSendStrategy(const std::weak_ptr<FileTransferController> &controller,
                                             qint64 bytesPerSecond)
    : BlockSendSpeedStrategyBase(controller)
    , perBlockDuration(durationForRate(bytesPerSecond))
{
    sendTimer.setSingleShot(true);
    sendTimer.setTimerType(Qt::PreciseTimer);
    connect(&sendTimer, &QTimer::timeout, this, &TimeBlockSendStrategy::onNextSendTimeup);
    const qint64 rate = bytesPerSecond > 0 ? std::min(bytesPerSecond, maxBytesPerSecond) : bytesPerSecond;
    NF_LOG(QStringLiteral("dataSendPerSecond = %1, perBlockDuration = %2").arg(rate).arg(perBlockDuration));
}

TimeBlockSendStrategy::~TimeBlockSendStrategy() = default;

qint32 TimeBlockSendStrategy::durationForRate(qint64 bytesPerSecond)
{
    if (bytesPerSecond <= 0)
        return 0;
    return qint32(Sizes::FileBlockBytes * 1000 / std::min(bytesPerSecond, maxBytesPerSecond));
}

void TimeBlockSendStrategy::addBlockTask(const std::shared_ptr<SenderBlockTask> &task)
{
    queue.push_back(task);
    if (perBlockDuration == 0 || !sendTimer.isActive())
        onNextSendTimeup();
}

void TimeBlockSendStrategy::onNextSendTimeup()
{
    if (queue.empty())
        return;
    const std::shared_ptr<SenderBlockTask> task = queue.front();
    queue.pop_front();
    if (!task) {
        NF_LOG(QStringLiteral("block task is null"));
        return;
    }
    if (perBlockDuration != 0)
        sendTimer.start(perBlockDuration);
    sendBlockTask(task);
}

bool TimeBlockSendStrategy::canRequestNextBlock()
{
    // A block being read will wait in the queue too.
    const std::shared_ptr<FileTransferController> reader = lockController();
    return queue.empty() && (!reader || reader->pendingReadCount() == 0);
}

void TimeBlockSendStrategy::dropQueuedBlocks(const QString &fileId)
{
    queue.erase(std::remove_if(queue.begin(), queue.end(),
                               [&fileId](const std::shared_ptr<SenderBlockTask> &task) {
                                   return task && task->getBlockInfo().fileId.compare(fileId, Qt::CaseInsensitive) == 0;
                               }),
                queue.end());
    forgetBlockTasks(fileId);
    const std::shared_ptr<FileTransferController> reader = lockController();
    if (reader && canRequestNextBlock())
        reader->innerRequestNextBlock();
}

void TimeBlockSendStrategy::onBlockWritten(qint64 taskId, bool ok)
{
    if (!ok) {
        // The block task reports its own failure; the next block still has to be read, or
        // every later file on this connection would wait for ever.
        forgetBlockTask(taskId);
        requestNextBlockIfAllowed();
        return;
    }
    std::weak_ptr<SenderBlockTask> written = findBlockTask(taskId);
    if (written.expired())
        return;
    // Later, through the event loop: the block task is still inside its write report.
    QMetaObject::invokeMethod(
        this,
        [written]() {
            if (const std::shared_ptr<SenderBlockTask> task = written.lock()) {
                AckInfo ack;
                ack.ver = 2;
                ack.code = 0;
                ack.error = 0;
                task->handleAck(ack);
            }
        },
        Qt::QueuedConnection);
}

} // namespace Nearfield
