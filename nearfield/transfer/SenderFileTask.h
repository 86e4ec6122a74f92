#pragma once

#include "nearfield/transfer/FileTask.h"
#include "nearfield/transfer/SourceStamp.h"

#include <QElapsedTimer>
#include <QMap>

#include <functional>
#include <memory>

class QUuid;

namespace Nearfield {

class FileInfoProcess;
class FileTransferController;

// Sends one file to one peer: waits for a place among the files open towards the peer, has
// its digest made, registers it with the channel's block reader, sends the file request and follows the file's acknowledgements until the peer has
// the last byte. The blocks are read and paced by the reader. Ends once.
class SenderFileTask : public FileTask, public std::enable_shared_from_this<SenderFileTask>
{
    Q_OBJECT
public:
    // With newSend the file gets fresh owner and file ids, written into the shared data.
    SenderFileTask(const std::shared_ptr<ConnectChannel> &channel, qint64 taskId,
                   const std::shared_ptr<FileInfoProcess> &fileInfoProcess, const std::shared_ptr<FileDataImpl> &data,
                   bool newSend);
    ~SenderFileTask() override;

    void start() override;
    void pause() override;
    void resumeFrom(qint64 offset) override;
    void resume() override;
    void quit() override;
    void cancel() override;
    void finish() override;
    void handleAck(const AckInfo &ack) override;
    void handleSendTaskFinish(bool written) override;

    virtual void onMd5Finish(TransferFileResult result, const QString &md5, qint64 fileSize);
    // Takes the codes this kind of sender takes beyond 0, 1 and 3; false for one it does not.
    virtual bool handleOwnAck(const AckInfo &ack);
    // Ends as failed. Any failure but a cancel keeps the "send" record, so that either side
    // can continue the transfer later.
    void finishWithResult(TransferFileResult result) override;
    // The same for a failure of this side's own (the source could not be read or changed):
    // once the peer holds the download, a last file acknowledgement tells it why.
    void failAndTellPeer(TransferFileResult result);
    void blockRefused(TransferFileResult result) override;

    // A fresh id from a random UUID, as a signed decimal.
    static QString makeTaskIdFromUuid();
    static QString taskIdFromUuid(const QUuid &uuid);
    // Reported status 1 and waits for the connection's reader to give it a place; it holds
    // no file handle and no digest meanwhile.
    bool isWaitingForPlace() const;

protected:
    std::shared_ptr<FileTransferController> getReader() const;
    // Queues the file request (body type = the request type); not queued counts as not written.
    void sendFileRequest();
    // Starts (or restarts) the blocks at offset; -1 keeps the reader's offset.
    void startTransfer(qint64 offset);
    bool hasEnded() const { return m_ended; }
    // Ends without touching the reader: the file it holds under this file id is another task's.
    void endWithoutRelease();
    std::shared_ptr<FileInfoProcess> getFileInfoProcess() const { return m_fileInfoProcess; }
    // The source's size and time, noted when the digest was asked for.
    SourceStamp getSourceStamp() const { return m_sourceStamp; }

private:
    // The file's turn: its digest, then its registration and request.
    void startDigest();
    // Registers the file with the reader; false (the task failed) when it cannot be opened.
    bool registerWithReader(FileTransferController &reader);
    // The peer had no place for the file: it waits for one, then asks again.
    void waitAfterBusy();
    void askAgain();
    void fileSendFinish();
    void cleanFileTransferData(const AckInfo &ack, bool failed);
    enum class Ending { Done, Cancelled, Failed };
    // Forgets the file on the reader (logged as a cancel when cancelled; its record kept when
    // failed) and ends, once.
    void endTask(Ending ending);
    // Adds the running stretch of the transfer to the accumulated time.
    void stopTransferClock();

    std::shared_ptr<FileInfoProcess> m_fileInfoProcess;
    QElapsedTimer m_transferTimer;
    qint64 m_transferMs = 0;
    SourceStamp m_sourceStamp;
    // Blocks have been asked of the reader: the peer holds the download.
    bool m_transferStarted = false;
    bool m_ended = false;
    // The peer took the request (answered 2), and whether it was asked again after busy.
    bool m_requestTaken = false;
    bool m_askingAgain = false;
    // From a wait's start until its request goes again: a busy answer read as the place was
    // granted (the last request's second answer) starts no wait beside the one ending.
    bool m_askQueued = false;
    // Paused here: a file that waits again after busy waits paused.
    bool m_pausedByHost = false;
};

} // namespace Nearfield
