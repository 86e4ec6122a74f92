#pragma once

#include "nearfield/transfer/BlockSendSpeedStrategyBase.h"

namespace Nearfield {

// Paces blocks by the peer's acknowledgements: reads go on while fewer than the window's
// block tasks await theirs. A wider window fills a loopback link better on an idle machine,
// but every further block in flight stays in the receiver's memory: at 4 the receiver held
// 9 to 11 MiB per transfer against 7 to 8.5 at 2 (the README's benchmark figures).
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
