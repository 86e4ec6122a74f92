#pragma once

#include "nearfield/connection/NearfieldProtocol.h"
#include "nearfield/transfer/FileTask.h"

#include <memory>

namespace Nearfield {

class FileWriteController;

// Queues an acknowledgement {ver 2, code, msg "", error = the code of result} of the body type
// under taskId, enciphered, untracked, as a reply; false when no package was free.
bool queueReceiverAnswer(ConnectChannel &channel, AdaptType bodyType, qint64 taskId, qint32 code,
                         TransferFileResult result);

// Receives one file from a peer: registers the download with the channel's block writer,
// answers the file request, and sends the final acknowledgement that ends both sides. Its
// blocks are written by ReciverFileBlockTask. The task id is the request's, so every answer
// travels under the sender's file task id. Ends once.
class ReciverFileTask : public FileTask, public std::enable_shared_from_this<ReciverFileTask>
{
    Q_OBJECT
public:
    ReciverFileTask(const std::shared_ptr<ConnectChannel> &channel, qint64 taskId,
                    const std::shared_ptr<FileDataImpl> &data);
    ~ReciverFileTask() override;

    void start() override;
    // Paused by the host here.
    void pause() override;
    void resume() override;
    // Paused by the peer that sends the file: the download gives back its place after a
    // while, and fails when the pause lasts too long.
    void pauseForSender();
    // False when the download gave back its place while paused and finds none free now: it
    // stays paused.
    bool resumeDownload();
    void quit() override;
    void cancel() override;
    void finish() override;
    void finishWithResult(TransferFileResult result) override;
    void handleAck(const AckInfo &ack) override;

    // The answer to the file request: accepted (2) for 0, cancelled (3) for 4, else failed (1).
    virtual void sendRespond(TransferFileResult result);
    virtual void startReciveFile();

    // The final file acknowledgement (0 after the last byte, 1 after a failure); ends the task.
    void sendFileAck(TransferFileResult result);
    // A block of the download failed to write, and the writer has ended the download: status
    // 10, the final acknowledgement 1, and the download forgotten, so later blocks are refused.
    void failDownload(TransferFileResult result);

    // An absolute path from the host's receive-file delegate; empty for the download directory.
    void setSavePath(const QString &savePath) { m_savePath = savePath; }
    QString getSavePath() const { return m_savePath; }
    bool isContinue() const { return m_isContinue; }
    bool hasEnded() const { return m_ended; }

public Q_SLOTS:
    // The writer's watchdog has ended a download: no block came for a while, or its sender
    // kept it paused too long. Only this task's file concerns it.
    void onReciveTimeout(const QString &fileId, bool paused);

protected:
    // The owner id checked (TransferOwners): the download goes on, or is refused.
    void onDownloadAdmitted(bool admitted);
    void setContinue(bool isContinue) { m_isContinue = isContinue; }
    std::shared_ptr<FileWriteController> getWriter() const;
    // The writer for an operation on the download, logged; empty (and logged) without one.
    std::shared_ptr<FileWriteController> writerFor(const char *operation) const;
    // An answer of body type 3 under the task id.
    void sendFileAnswer(qint32 code, TransferFileResult result);

private:
    QString m_savePath;
    bool m_isContinue = false;
    bool m_ended = false;
};

} // namespace Nearfield
