#pragma once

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
    // Blocks of one file in flight: enough to keep a loopback link busy while a block's
    // acknowledgement crosses the threads of both processes. A 1 GiB file, medians of three
    // alternated runs on a shared machine: 0.72 of a raw TCP copy at 2, 0.91 at 3, 1.17 at 4
    // (0.73, 0.87, 0.86 enciphered); every further block in flight stays in the receiver's
    // memory until it is written, 7.5, 9.1 and 9.5 MiB above idle.
    static constexpr int defaultWindow = 4;
    // Blocks in flight on one connection, summed over its files: about 4 MB before the
    // receiver, far below the 64 blocks it lets wait for its disk. 64 files of 4 MiB at once on
    // a busy machine took 450 to 600 ms at 8 against 550 to 620 at 2, 630 to 760 at 4 and 540 to
    // 610 at 16, with the receiver 13 MiB above idle at 8, 10 at 2 and 21 to 23 at 16.
    static constexpr int connectionWindow = 8;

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
