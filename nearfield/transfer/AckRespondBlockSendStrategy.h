#pragma once

#include "nearfield/core/TransferSizes_p.h"
#include "nearfield/transfer/BlockSendSpeedStrategyBase.h"
#include "nearfield/transfer/SendPacer.h"

#include <QTimer>

#include <deque>

namespace Nearfield {

// Paces blocks by the peer's acknowledgements: a file reads on while fewer than the window's
// blocks of it await theirs, and the connection while fewer than connectionWindow of all its
// files do (files take turns within it). With a rate ("DataSendPerSecond") blocks also wait
// for their time at that rate before they go.
class AckRespondBlockSendStrategy : public BlockSendSpeedStrategyBase
{
    Q_OBJECT
public:
    // Blocks of one file in flight, and of the connection summed over its files.
    static constexpr int defaultWindow = Counts::SenderFileWindow;
    static constexpr int connectionWindow = Counts::SenderConnectionWindow;

    // The rate is the "DataSendPerSecond" setting.
    explicit AckRespondBlockSendStrategy(const std::weak_ptr<FileTransferController> &controller);
    // The rate given, in bytes per second; 0 or less sends as fast as the link takes.
    AckRespondBlockSendStrategy(const std::weak_ptr<FileTransferController> &controller, qint64 bytesPerSecond,
                                int window = defaultWindow);
    ~AckRespondBlockSendStrategy() override;

    void dropQueuedBlocks(const QString &fileId) override;
    void addBlockTask(const std::shared_ptr<SenderBlockTask> &task) override;
    bool canRequestNextBlock() override;
    bool canReadBlockOf(const QString &fileId) override;
    void onBlockWritten(qint64 taskId, bool ok) override;

    // Blocks read and waiting for their time at the rate.
    int pacedCount() const { return int(paced.size()); }
    void setClock(const SendPacer::Clock &clock) { pacer.setClock(clock); }

public Q_SLOTS:
    // Hands over the blocks whose time has come.
    void onPaceTimeout();

private:
    int pacedCountOf(const QString &fileId) const;

    int window = defaultWindow;
    SendPacer pacer;
    QTimer paceTimer;
    std::deque<std::shared_ptr<SenderBlockTask>> paced;
};

} // namespace Nearfield
