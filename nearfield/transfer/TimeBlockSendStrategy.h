#pragma once

#include "nearfield/transfer/BlockSendSpeedStrategyBase.h"

#include <QTimer>

#include <deque>

namespace Nearfield {

// Paces blocks by time for peers that do not acknowledge blocks: one block per
// perBlockDuration at most; the next block is read once the previous one was written.
class TimeBlockSendStrategy : public BlockSendSpeedStrategyBase
{
    Q_OBJECT
public:
    // The rate is the "DataSendPerSecond" setting.
    explicit TimeBlockSendStrategy(const std::weak_ptr<FileTransferController> &controller);
    // The rate given, in bytes per second; 0 or less means no pacing.
    TimeBlockSendStrategy(const std::weak_ptr<FileTransferController> &controller, qint64 bytesPerSecond);
    ~TimeBlockSendStrategy() override;

    // Milliseconds given to each block at that rate, after the rate cap; 0 without pacing.
    static qint32 durationForRate(qint64 bytesPerSecond);
    static constexpr qint64 maxBytesPerSecond = 83886080;

    void dropQueuedBlocks(const QString &fileId) override;
    void addBlockTask(const std::shared_ptr<SenderBlockTask> &task) override;
    bool canRequestNextBlock() override;
    void onBlockWritten(qint64 taskId, bool ok) override;

    qint32 getPerBlockDuration() const { return perBlockDuration; }
    int queuedCount() const { return int(queue.size()); }

public Q_SLOTS:
    void onNextSendTimeup();

private:
    qint32 perBlockDuration = 0;
    // Runs while the last block sent still owns its time slot.
    QTimer sendTimer;
    std::deque<std::shared_ptr<SenderBlockTask>> queue;
};

} // namespace Nearfield
