#pragma once

#include "nearfield/connection/Task.h"
#include "nearfield/core/NearFileInfo.h"
#include "nearfield/core/NearfieldEnums.h"
#include "nearfield/core/TransferSizes_p.h"

#include <QByteArray>
#include <QPointer>

#include <memory>

namespace Nearfield {

class BlockSendSpeedStrategyBase;
class CancelFlag;
class ConnectChannel;
class FileTask;

// One block of a file being sent: sends the block package and reports progress for its
// file. Made by the block reader, handed to the connection by the send-speed strategy.
class SenderBlockTask : public Task
{
    Q_OBJECT
public:
    static constexpr qint32 blockTimeoutMs = Deadlines::BlockPackageMs;

    SenderBlockTask(const std::shared_ptr<ConnectChannel> &channel, qint64 taskId,
                    const std::shared_ptr<FileTask> &fileTask, const QByteArray &bytes, const NearFileInfo &blockInfo);
    ~SenderBlockTask() override;

    void start() override;
    void cancel() override;
    void finish() override;
    void handleAck(const AckInfo &ack) override;
    void handleSendTaskFinish(bool written) override;

    // The file's record at read time; its fileOffset is the block's place in the file.
    const NearFileInfo &getBlockInfo() const { return m_blockInfo; }
    std::shared_ptr<FileTask> getFileTask() const { return m_fileTask; }
    // The block's bytes until its package has been written.
    const QByteArray &getBytes() const { return m_bytes; }
    // The block's length, kept after its bytes were let go.
    qint64 getSize() const { return m_size; }
    // The strategy that handed the task over hears of its write and its acknowledgement
    // first, by a direct call: a connection per block cost more than the call.
    void setStrategy(BlockSendSpeedStrategyBase *strategy) { m_strategy = strategy; }

Q_SIGNALS:
    void sendBlockTask(qlonglong taskId, bool written);
    void respondAck(qlonglong taskId);

private:
    // Reports for the owner file with the reader's current record; nothing while the file is
    // paused or no longer registered.
    void reportForOwner(TransferFileStatus status, TransferFileResult result);
    void tellWritten(bool written);

    std::weak_ptr<ConnectChannel> m_channel;
    std::shared_ptr<FileTask> m_fileTask;
    NearFileInfo m_blockInfo;
    QByteArray m_bytes;
    qint64 m_size = 0;
    std::shared_ptr<CancelFlag> m_cancelFlag;
    QPointer<BlockSendSpeedStrategyBase> m_strategy;
    bool m_finished = false;
};

} // namespace Nearfield
