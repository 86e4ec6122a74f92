#include "nearfield/transfer/BlockSendSpeedStrategyBase.h"

#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/transfer/FileTransferController.h"
#include "nearfield/transfer/SenderBlockTask.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace Nearfield {

namespace {

// The steady clock does not jump when the system time is changed; its values serve only to be
// compared with each other.
qint64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

BlockSendSpeedStrategyBase::BlockSendSpeedStrategyBase(const std::weak_ptr<FileTransferController> &controller)
    : controller(controller)
{
    ackTimer.setSingleShot(true);
    connect(&ackTimer, &QTimer::timeout, this, &BlockSendSpeedStrategyBase::expireUnacknowledged);
}

BlockSendSpeedStrategyBase::~BlockSendSpeedStrategyBase() = default;

void BlockSendSpeedStrategyBase::sendBlockTask(const std::shared_ptr<SenderBlockTask> &task)
{
    if (!task)
        return;
    const std::shared_ptr<FileTransferController> reader = controller.lock();
    const std::shared_ptr<ConnectChannel> channel = reader ? reader->getChannel() : nullptr;
    if (!channel) {
        NF_LOG(QStringLiteral("controller or channel is null, taskId = %1").arg(task->getTaskId()));
        return;
    }
    task->setStrategy(this);
    // Filed before the channel starts it: a start that fails reports at once and must find
    // its entry to free it.
    if (task->getTaskId() == 0)
        task->setTaskId(channel->newTaskId());
    blockTasks.emplace(task->getTaskId(), AwaitedBlock{task, nowMs() + ackTimeoutMs});
    if (!ackTimer.isActive())
        watchNearestDeadline();
    channel->addTask(task);
}

bool BlockSendSpeedStrategyBase::canReadBlockOf(const QString &)
{
    return true;
}

bool BlockSendSpeedStrategyBase::requestNextBlockIfAllowed()
{
    const std::shared_ptr<FileTransferController> reader = controller.lock();
    bool requested = false;
    // Every read counts against the window at once, so this ends within the window's size.
    while (reader && canRequestNextBlock() && reader->innerRequestNextBlock())
        requested = true;
    return requested;
}

int BlockSendSpeedStrategyBase::awaitingAckCount(const QString &fileId)
{
    forgetBlockTasks();
    if (fileId.isEmpty())
        return int(blockTasks.size());
    int count = 0;
    for (const auto &entry : blockTasks) {
        const std::shared_ptr<SenderBlockTask> task = entry.second.task.lock();
        if (task && task->getBlockInfo().fileId.compare(fileId, Qt::CaseInsensitive) == 0)
            ++count;
    }
    return count;
}

void BlockSendSpeedStrategyBase::onSendBlockTask(qlonglong taskId, bool ok)
{
    onBlockWritten(taskId, ok);
}

void BlockSendSpeedStrategyBase::onRespondAck(qlonglong taskId)
{
    // Erasing an id that has already expired or been forgotten does nothing.
    blockTasks.erase(taskId);
    requestNextBlockIfAllowed();
}

std::weak_ptr<SenderBlockTask> BlockSendSpeedStrategyBase::findBlockTask(qint64 taskId) const
{
    const auto it = blockTasks.find(taskId);
    return it != blockTasks.end() ? it->second.task : std::weak_ptr<SenderBlockTask>();
}

void BlockSendSpeedStrategyBase::watchNearestDeadline()
{
    if (blockTasks.empty()) {
        ackTimer.stop();
        return;
    }
    qint64 nearest = blockTasks.begin()->second.deadlineMs;
    for (const auto &entry : blockTasks)
        nearest = std::min(nearest, entry.second.deadlineMs);
    // A deadline that has already passed gives 0, which fires on the next turn of the event loop,
    // where a negative interval would be invalid.
    ackTimer.start(int(std::max<qint64>(0, nearest - nowMs())));
}

void BlockSendSpeedStrategyBase::expireUnacknowledged()
{
    // Taken out before anyone is told: failing a file drops and requests blocks in here.
    const qint64 now = nowMs();
    std::vector<std::shared_ptr<SenderBlockTask>> due;
    for (auto it = blockTasks.begin(); it != blockTasks.end();) {
        if (it->second.deadlineMs > now) {
            ++it;
            continue;
        }
        // The strong references keep each due task alive until its turn, whatever failing the ones
        // before it releases.
        if (const std::shared_ptr<SenderBlockTask> task = it->second.task.lock())
            due.push_back(task);
        it = blockTasks.erase(it);
    }
    for (const std::shared_ptr<SenderBlockTask> &task : due) {
        NF_LOG(QStringLiteral("block not acknowledged in time, taskId = %1").arg(task->getTaskId()));
        task->handleSendTaskFinish(false);
    }
    // A block filed during the loop above may have started the timer already, for the nearest of
    // all entries. If nothing was due, because the nearest block was acknowledged meanwhile, this
    // sets the timer for the next one.
    if (!ackTimer.isActive())
        watchNearestDeadline();
}

// With an empty id only entries of vanished tasks go. File ids are compared without regard to
// case.
void BlockSendSpeedStrategyBase::forgetBlockTasks(const QString &fileId)
{
    for (auto it = blockTasks.begin(); it != blockTasks.end();) {
        const std::shared_ptr<SenderBlockTask> task = it->second.task.lock();
        const bool ofFile =
            task && !fileId.isEmpty() && task->getBlockInfo().fileId.compare(fileId, Qt::CaseInsensitive) == 0;
        if (!task || ofFile)
            it = blockTasks.erase(it);
        else
            ++it;
    }
}

} // namespace Nearfield
