/*
 * Turns the packages of a channel into tasks queued on that same channel. Each handler takes the
 * task id, the channel and the raw body, and ends by queuing a task, answering with a refusal or
 * dropping the package. Nothing is kept here between calls: what lasts is in the channel's tasks,
 * its file writer and the resume files. A received file starts in handleStreamInfo, and
 * handleStreamBlock later finds that file's task by file id. A continue request goes either to the
 * task still on the channel or to a resume file on disk.
 */
#include "nearfield/transfer/ReceivingTaskHandler.h"

#include "nearfield/connection/AdaptDataPackage.h"
#include "nearfield/connection/BlockAdaptDataPackage.h"
#include "nearfield/connection/CommonBodyHandlers.h"
#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/core/FileDataImpl_p.h"
#include "nearfield/core/FileHelpers_p.h"
#include "nearfield/core/IReceiveFileHandlerDeletgate.h"
#include "nearfield/core/MessageDataImpl_p.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldEnums.h"
#include "nearfield/core/NearfieldHandlerManagerImpl_p.h"
#include "nearfield/core/NearfieldKeys_p.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/transfer/ChannelFileControllers.h"
#include "nearfield/transfer/FileAckTask.h"
#include "nearfield/transfer/FileFailedAckTask.h"
#include "nearfield/transfer/FileOperations.h"
#include "nearfield/transfer/FileRequestReader.h"
#include "nearfield/transfer/FileWriteController.h"
#include "nearfield/transfer/PendingRemovals.h"
#include "nearfield/transfer/ReciveMessageTask.h"
#include "nearfield/transfer/ReciverFileBlockTask.h"
#include "nearfield/transfer/ReciverFileTask.h"
#include "nearfield/transfer/ReciverRecoverFileAckTask.h"
#include "nearfield/transfer/RecoveryRights.h"
#include "nearfield/transfer/SenderRecoverFileAckTask.h"

#include <QDir>
#include <QFileInfo>

namespace Nearfield {

std::shared_ptr<CommonBodyHandlers> ReceivingTaskHandler::makeBodyHandlers()
{
    auto handlers = std::make_shared<CommonBodyHandlers>();
    registerInto(*handlers);
    return handlers;
}

// Binds messages, blocks and file requests to the handlers here, then passes the same registry to
// FileOperations, which adds its own.
void ReceivingTaskHandler::registerInto(CommonBodyHandlers &handlers)
{
    handlers.registerHandler(AdaptType::Message, &ReceivingTaskHandler::handleMessage);
    handlers.registerHandler(AdaptType::StreamBlock, &ReceivingTaskHandler::handleStreamBlock);
    handlers.registerHandler(AdaptType::StreamInfo, &ReceivingTaskHandler::handleStreamInfo);
    FileOperations::registerAnswers(handlers);
}

void ReceivingTaskHandler::handleMessage(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel,
                                         const std::shared_ptr<AdaptDataPackage> &body)
{
    // A null object means none could be had; the message is then dropped with a log line and no
    // task is queued.
    std::shared_ptr<MessageDataImpl> data = NearObjectManager::instance()->getFree<MessageDataImpl>();
    if (!data) {
        NF_LOG(QStringLiteral("get free MessageDataImpl null"));
        return;
    }
    // Delivering an unreadable body as an empty message would pass off garbage as the peer's.
    if (!data->fromJsonBytes(body->getData())) {
        NF_LOG(QStringLiteral("parse message data failed, taskId = %1, size = %2").arg(taskId).arg(body->getData().size()));
        return;
    }
    channel->addTask(std::make_shared<ReciveMessageTask>(channel, taskId, data));
}

void ReceivingTaskHandler::handleStreamBlock(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel,
                                             const std::shared_ptr<AdaptDataPackage> &body)
{
    // The registry hands over the base package type, but the file record and the block's bytes
    // need the derived one. A body of another kind is dropped before anything is looked up.
    const auto block = std::dynamic_pointer_cast<BlockAdaptDataPackage>(body);
    if (!block)
        return;
    const NearFileInfo record = block->getFileInfo();
    // The cast yields null both when no task has this file id and when the task found is not a
    // receiving one, so a block aimed at a file this side sends is treated as having no download.
    const auto fileTask = std::dynamic_pointer_cast<ReciverFileTask>(channel->findTaskByFildId(record.fileId));
    if (!fileTask) {
        // Only a block without a task needs the writer, which can tell a download paused or
        // cancelled here from an unknown one. With no writer on the channel the block is refused
        // like an unknown one.
        const std::shared_ptr<FileWriteController> writer = fileWriteControllerOf(channel);
        // Cancelled or paused here: dropped. Never accepted (or ended by a failed write): the
        // sender is told, so that it does not stream the rest of the file to nobody.
        if (writer && writer->dropsBlocksOf(record.fileId)) {
            NF_LOG(QStringLiteral("don't find file task, may be cancel"));
            return;
        }
        NF_LOG(QStringLiteral("don't find file task, block refused, taskId = %1").arg(taskId));
        ReciverFileBlockTask::refuseBlock(channel, taskId, FileWriteFailed);
        return;
    }
    // taskId belongs to this block, while fileTask is the file's own task; the block task gets
    // both, so that it can answer the one and work on the other.
    channel->addTask(std::make_shared<ReciverFileBlockTask>(channel, taskId, fileTask, block->getData(), record));
}

void ReceivingTaskHandler::handleStreamInfo(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel,
                                            const std::shared_ptr<AdaptDataPackage> &body)
{
    std::shared_ptr<FileDataImpl> data = NearObjectManager::instance()->getFree<FileDataImpl>();
    if (!data) {
        NF_LOG(QStringLiteral("get free FileDataImpl null"));
        return;
    }
    // Every refused request is answered, so the sender's file ends rather than waits.
    const TransferFileResult read = FileRequestReader::read(body->getData(), data.get());
    if (read != FileSuccess) {
        NF_LOG(QStringLiteral("file request refused, taskId = %1").arg(taskId));
        queueReceiverAnswer(*channel, AdaptType::StreamInfo, taskId, 1, read);
        return;
    }
    data->setIsSender(false);
    NF_LOG(QStringLiteral("receive file info, filepath = %1, filesize = %2 taskId = %3")
               .arg(data->getFilePath())
               .arg(data->getFileInfo().fileLength)
               .arg(taskId));
    const auto task = std::make_shared<ReciverFileTask>(channel, taskId, data);
    // The host may choose where the file goes, and is asked once the request has been read, so
    // that it sees the parsed data. An empty or relative path is ignored and the task keeps its
    // own default: "photos/a.jpg" is not used, "/home/photos/a.jpg" is.
    if (const auto delegate = findHandler<IReceiveFileHandlerDeletgate>(channel->getHandlerManager().get(),
                                                                        Keys::ReceiveFileHandler)) {
        const QString savePath = delegate->savePath(data->getEventData());
        if (!savePath.isEmpty() && !QDir::isRelativePath(savePath))
            task->setSavePath(savePath);
    }
    // Queued last, so the save path is set before the channel gets the task.
    channel->addTask(task);
}

// The cancelling itself waits in the callback that FileAckTask is given. The code tells the peer
// which side this end had: 0 when it was sending the file, 4 when it was receiving it.
void ReceivingTaskHandler::handleStreamCancel(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel,
                                              const std::shared_ptr<AdaptDataPackage> &body)
{
    const std::shared_ptr<FileDataImpl> data = requestData(body, "get free FileDataImpl null");
    if (!data)
        return;
    channel->addTask(std::make_shared<FileAckTask>(
        taskId, channel, data, AdaptType::StreamCancel,
        [](const std::shared_ptr<Task> &fileTask, const std::shared_ptr<FileDataImpl> &, bool isSender, qint32 *code,
           TransferFileResult *) {
            fileTask->cancel();
            *code = isSender ? 0 : 4;
        }));
}

void ReceivingTaskHandler::handleStreamPause(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel,
                                             const std::shared_ptr<AdaptDataPackage> &body)
{
    const std::shared_ptr<FileDataImpl> data = requestData(body, "get free fileDataImpl null");
    if (!data)
        return;
    // The type of the task found decides which pause applies: a ReciverFileTask means that the
    // peer is the sender, while any other task, such as one sending from here, gets the plain
    // pause. Both report code 0.
    channel->addTask(std::make_shared<FileAckTask>(
        taskId, channel, data, AdaptType::StreamPause,
        [](const std::shared_ptr<Task> &fileTask, const std::shared_ptr<FileDataImpl> &, bool, qint32 *code,
           TransferFileResult *) {
            // Paused by the peer that sends it, a download may not keep its place for ever.
            if (const auto receiver = std::dynamic_pointer_cast<ReciverFileTask>(fileTask))
                receiver->pauseForSender();
            else
                fileTask->pause();
            *code = 0;
        }));
}

void ReceivingTaskHandler::handleStreamContinue(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel,
                                                const std::shared_ptr<AdaptDataPackage> &body)
{
    const std::shared_ptr<FileDataImpl> data = requestData(body, "get free FileDataImpl null");
    if (!data)
        return;
    // The channel is asked first because a running download has a resume file on disk too; going
    // straight to that file would queue a recovery beside the task that still holds the download.
    // On a hit, local is this side's view of the file and isSender its direction.
    NearFileInfo local;
    bool isSender = false;
    if (channel->findFileInfoByFildId(data->getFileId(), &local, &isSender)) {
        continueRunningFile(taskId, channel, data, local, isSender);
        return;
    }
    continueFromResumeFile(taskId, channel, data);
}

// Continues a file whose task is still on the channel. The checks on the file's identity and the
// receiver's offset happen now; whether the file can really go on is decided in the callback, when
// the queued task runs it. A refusal there sets result and leaves code as it was.
void ReceivingTaskHandler::continueRunningFile(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel,
                                               const std::shared_ptr<FileDataImpl> &data, const NearFileInfo &local,
                                               bool isSender)
{
    // The lookup went by file id alone, so the peer's file info must also match the local one
    // before the running file is touched.
    if (!isSameFile(local, data->getFileInfo())) {
        NF_LOG(QStringLiteral("fail fileInfo"));
        return;
    }
    // The sender goes on from where this receiver stands, not from where it stopped reading.
    if (!isSender)
        data->setFileOffset(local.fileOffset);
    // The callback is stored in a task queued on this channel, so it holds the channel weakly and
    // adds no owner of its own. A channel gone by then counts as a refusal below.
    const std::weak_ptr<ConnectChannel> weakChannel = channel;
    channel->addTask(std::make_shared<FileResumeAckTask>(
        taskId, channel, data,
        [weakChannel](const std::shared_ptr<Task> &fileTask, const std::shared_ptr<FileDataImpl> &request,
                      bool sender, qint32 *code, TransferFileResult *result) {
            if (!sender) {
                const auto receiver = std::dynamic_pointer_cast<ReciverFileTask>(fileTask);
                // Its place was given back during the pause and none is free: refused as a
                // request is when the process is full, and the download stays paused.
                if (receiver && !receiver->resumeDownload()) {
                    *result = FileMissing;
                    return;
                }
                // A receiving task was already taken up through resumeDownload(), so only another
                // kind of task is resumed here.
                if (!receiver)
                    fileTask->resume();
                *code = 4;
                return;
            }
            // This side sends, so the offset is the peer's word on where to go on, and it has to
            // pass the checks below before any reading starts there.
            const qint64 offset = request->getFileOffset();
            const std::shared_ptr<ConnectChannel> owner = weakChannel.lock();
            // Looked up again rather than taken from local, which dates from the arrival of the
            // request; the file may have moved on or ended since.
            NearFileInfo sending;
            if (!owner || !owner->findFileInfoByFildId(request->getFileId(), &sending)
                || !admitsRunningContinue(owner, sending, offset)) {
                // Refused; the file goes on as it was, paused or streaming.
                *result = FileMissing;
                return;
            }
            // A task that is not a FileTask has no length to offer, and -1 stands in for it.
            const auto file = std::dynamic_pointer_cast<FileTask>(fileTask);
            if (!isOffsetInFile(offset, file ? file->getFileInfo().fileLength : -1)) {
                // Reading from there would go outside the file.
                NF_LOG(QStringLiteral("resume offset outside the file, offset = %1").arg(offset));
                if (file)
                    file->finishWithResult(FileBlockOutside);
                *result = FileBlockOutside;
                return;
            }
            // Reached only with an admitted request and an offset that fits the file. Code 0
            // answers for the sending side, where the receiving branch above gives 4.
            fileTask->resumeFrom(offset);
            *code = 0;
        }));
}

// Shared first step of cancel, pause and continue: a null return means that the reason is logged
// already and the caller has only to return. noneLog is the text for the case that no free object
// was to be had.
std::shared_ptr<FileDataImpl> ReceivingTaskHandler::requestData(const std::shared_ptr<AdaptDataPackage> &body,
                                                                const char *noneLog)
{
    std::shared_ptr<FileDataImpl> data = NearObjectManager::instance()->getFree<FileDataImpl>();
    if (!data) {
        NF_LOG(QLatin1String(noneLog));
        return {};
    }
    if (!data->fromJsonBytes(body->getData())) {
        NF_LOG(QStringLiteral("parse file info failed, body type = %1, size = %2")
                   .arg(qint32(body->getAdaptType()))
                   .arg(body->getData().size()));
        return {};
    }
    data->setIsSender(false);
    return data;
}

// Queues one task in each case, so a request with nothing to continue from still gets its failure
// task. The send record is looked for first: if the owner id has records in both directions, this
// side goes on as the sender and the receive record is left alone.
void ReceivingTaskHandler::continueFromResumeFile(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel,
                                                  const std::shared_ptr<FileDataImpl> &data)
{
    const NearFileInfo request = data->getFileInfo();
    const std::shared_ptr<FileInfoProcess> process = channel->getFileInfoProcess();
    QString path;
    std::shared_ptr<Task> task;
    // The tasks check that the record is the peer's to take up once they have read it.
    if (hasResumeConfig(channel, request.ownerId, Keys::Send, &path)) {
        task = std::make_shared<SenderRecoverFileAckTask>(path, channel, taskId, process, data);
    } else if (hasResumeConfig(channel, request.ownerId, Keys::Receive, &path)) {
        task = std::make_shared<ReciverRecoverFileAckTask>(path, channel, taskId, process, data);
    } else {
        task = std::make_shared<FileFailedAckTask>(taskId, channel, request);
        NF_LOG(QStringLiteral("recive failed resume file task"));
    }
    channel->addTask(task);
}

// True when a usable record file exists for the owner id in the given direction. path is written
// only then, so a failed look for a send record leaves it empty for the receive look that follows;
// it may be null when just the answer matters.
bool ReceivingTaskHandler::hasResumeConfig(const std::shared_ptr<ConnectChannel> &channel, const QString &ownerId,
                                           const QString &direction, QString *path)
{
    if (!channel)
        return false;
    // An empty path means no record and is ruled out first. A pending removal counts as no record
    // even while the file is still on disk, and isFile() rejects a directory of that name.
    const QString found = channelRecordPath(*channel, ownerId, direction);
    // A record whose transfer ended and whose removal waits for its worker is no longer one
    // to continue from: a late resume of a file that just finished must not recover it.
    if (found.isEmpty() || PendingRemovals::instance()->isPending(found) || !QFileInfo(found).isFile())
        return false;
    if (path)
        *path = found;
    return true;
}

} // namespace Nearfield
