#pragma once

#include "nearfield/transfer/BlockSendSpeedStrategyBase.h"

namespace Nearfield {

// Paces blocks by the peer's acknowledgements: reads go on while fewer than the window's
// block tasks await theirs. The peer acknowledges every block whatever the window, so a
// wider one only keeps the link busy while acknowledgements cross the threads of both ends;
// at 2 a loopback transfer ran at about 0.5 of a raw copy on a loaded machine.
class AckRespondBlockSendStrategy : public BlockSendSpeedStrategyBase
{
    Q_OBJECT
public:
    static constexpr int defaultWindow = 2;

    explicit AckRespondBlockSendStrategy(const std::weak_ptr<FileTransferController> &controller,
                                         int window = defaultWindow);
    ~AckRespondBlockSendStrategy() override;

    void dropQueuedBlocks(const QString &fileId) override;
    void addBlockTask(const std::shared_ptr<SenderBlockTask> &task) override;
    bool canRequestNextBlock() override;
    void onBlockWritten(qint64 taskId, bool ok) override;

private:
    int window = defaultWindow;
};

} // namespace Nearfield
