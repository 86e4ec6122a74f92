#pragma once

#include "nearfield/connection/Task.h"
#include "nearfield/core/NearFileInfo.h"
#include "nearfield/core/NearfieldEnums.h"

#include <QByteArray>

#include <memory>

namespace Nearfield {

class ConnectChannel;
class ReciverFileTask;

// One received block: acknowledges it (to peers of version 2), has the block writer write it,
// and reports progress and the end of its file. Ends once both its acknowledgement has left
// and its write has come back.
class ReciverFileBlockTask : public Task, public std::enable_shared_from_this<ReciverFileBlockTask>
{
    Q_OBJECT
public:
    // owner may be empty: a block for a download without a running task is refused or dropped.
    ReciverFileBlockTask(const std::shared_ptr<ConnectChannel> &channel, qint64 taskId,
                         const std::shared_ptr<ReciverFileTask> &owner, const QByteArray &bytes,
                         const NearFileInfo &blockInfo);
    ~ReciverFileBlockTask() override;

    void start() override;
    void finish() override;
    void handleSendTaskFinish(bool written) override;

    // Answers a block this side cannot take (never accepted, or its write failed) with code 1
    // under the block's id, so that the sender stops streaming the file to nobody.
    static void refuseBlock(const std::shared_ptr<ConnectChannel> &channel, qint64 taskId, TransferFileResult result);

private:
    void onWriteFinish(TransferFileResult result, const NearFileInfo &record);
    // The block acknowledgement, code 0; the task then waits for it to leave.
    void sendBlockAck(const std::shared_ptr<ConnectChannel> &channel);
    void reportForOwner(TransferFileStatus status, TransferFileResult result, const NearFileInfo &record);
    // One of the parts the task waits for (the write, the acknowledgement's send) is done.
    void partDone();

    std::weak_ptr<ConnectChannel> m_channel;
    std::shared_ptr<ReciverFileTask> m_owner;
    QByteArray m_bytes;
    NearFileInfo m_blockInfo;
    // Whether the peer gets block acknowledgements at all (version 2), and whether this
    // block's has been queued, and has yet to leave.
    bool m_acknowledges = false;
    bool m_ackQueued = false;
    bool m_ackPending = false;
    int m_waitingParts = 0;
    bool m_finished = false;
};

} // namespace Nearfield
