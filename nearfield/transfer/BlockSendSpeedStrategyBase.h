#pragma once

#include "nearfield/core/TransferSizes_p.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <map>
#include <memory>

namespace Nearfield {

class FileTransferController;
class SenderBlockTask;

// Decides when a block the reader made goes to the connection and when the next block may be
// read. Owned by its block reader; main thread only.
class BlockSendSpeedStrategyBase : public QObject
{
    Q_OBJECT
public:
    // A block the peer has not acknowledged this long after it was handed over fails its file
    // and frees its place: a peer that drops blocks unanswered would otherwise hold the window,
    // and every later file on the connection, for ever.
    static constexpr int defaultAckTimeoutMs = Deadlines::BlockAckMs;

    explicit BlockSendSpeedStrategyBase(const std::weak_ptr<FileTransferController> &controller);
    ~BlockSendSpeedStrategyBase() override;

    // Forgets the file's blocks that wait in the strategy.
    virtual void dropQueuedBlocks(const QString &fileId) = 0;
    // A block was read and its task made.
    virtual void addBlockTask(const std::shared_ptr<SenderBlockTask> &task) = 0;
    virtual bool canRequestNextBlock() = 0;
    // Whether the rotation may read a block of that file now; a strategy with a window per
    // file passes over the files that fill theirs.
    virtual bool canReadBlockOf(const QString &fileId);
    // The block task's package was written (ok) or will not leave.
    virtual void onBlockWritten(qint64 taskId, bool ok) = 0;

    // Hands the task to the connection; dropped when the reader or its channel is gone.
    void sendBlockTask(const std::shared_ptr<SenderBlockTask> &task);
    // Reads as many blocks as the strategy allows now (at most its window); true when any.
    bool requestNextBlockIfAllowed();
    // Block tasks handed to the connection and still awaiting their acknowledgement, of the
    // whole connection or, with a file id, of that file.
    int awaitingAckCount(const QString &fileId = QString());
    // A block task handed over and awaiting its acknowledgement; empty when not filed.
    std::weak_ptr<SenderBlockTask> findBlockTask(qint64 taskId) const;
    void setAckTimeoutMs(int ms) { ackTimeoutMs = ms; }

public Q_SLOTS:
    void onSendBlockTask(qlonglong taskId, bool ok);
    void onRespondAck(qlonglong taskId);

protected:
    std::shared_ptr<FileTransferController> lockController() const { return controller.lock(); }
    void forgetBlockTask(qint64 taskId) { blockTasks.erase(taskId); }
    // Drops the entries of block tasks that ended without an acknowledgement, and with a
    // file id those of that file's blocks too: neither will ever be acknowledged.
    void forgetBlockTasks(const QString &fileId = QString());

private:
    struct AwaitedBlock
    {
        std::weak_ptr<SenderBlockTask> task;
        qint64 deadlineMs = 0;
    };

    void watchNearestDeadline();
    void expireUnacknowledged();

    std::map<qint64, AwaitedBlock> blockTasks;
    std::weak_ptr<FileTransferController> controller;
    QTimer ackTimer;
    int ackTimeoutMs = defaultAckTimeoutMs;
};

} // namespace Nearfield
