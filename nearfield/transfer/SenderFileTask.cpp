#include "nearfield/transfer/ChannelFileControllers.h"
#include "nearfield/transfer/SenderFileTask.h"

#include "nearfield/connection/AdaptDataPackage.h"
#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/connection/NearfieldProtocol.h"
#include "nearfield/core/CodeTables_p.h"
#include "nearfield/core/FileDataImpl_p.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/transfer/FileInfoProcess.h"
#include "nearfield/transfer/FileTransferController.h"

#include <QUuid>
#include <QtEndian>

namespace Nearfield {

SenderFileTask::SenderFileTask(const std::shared_ptr<ConnectChannel> &channel, qint64 taskId,
                               const std::shared_ptr<FileInfoProcess> &fileInfoProcess,
                               const std::shared_ptr<FileDataImpl> &data, bool newSend)
    : FileTask(channel, taskId, data, true)
    , m_fileInfoProcess(fileInfoProcess)
{
    setRequestType(plainRequestType);
    if (data)
        data->setIsSender(true);
    if (newSend) {
        setOwnerId(makeTaskIdFromUuid());
        setFileId(makeTaskIdFromUuid());
    }
}

SenderFileTask::~SenderFileTask() = default;

QString SenderFileTask::makeTaskIdFromUuid()
{
    return taskIdFromUuid(QUuid::createUuid());
}

QString SenderFileTask::taskIdFromUuid(const QUuid &uuid)
{
    // The characters of the first and the third eight hexadecimal digits of the UUID's text,
    // each read as a big-endian number, as the ids always were made; written on the stack.
    static const char digits[] = "0123456789abcdef";
    char first[8];
    char third[8];
    for (int i = 0; i < 8; ++i)
        first[i] = digits[(uuid.data1 >> (28 - 4 * i)) & 0xf];
    for (int i = 0; i < 4; ++i) {
        third[2 * i] = digits[uuid.data4[i] >> 4];
        third[2 * i + 1] = digits[uuid.data4[i] & 0xf];
    }
    return QString::number(qFromBigEndian<qint64>(first) ^ qFromBigEndian<qint64>(third));
}

std::shared_ptr<FileTransferController> SenderFileTask::getReader() const
{
    const std::shared_ptr<ConnectChannel> channel = getChannel();
    return fileTransferControllerOf(channel);
}

void SenderFileTask::start()
{
    if (m_ended)
        return;
    if (!m_fileInfoProcess) {
        NF_LOG(QStringLiteral("file info process is null"));
        finishWithResult(FileComponentMissing);
        return;
    }
    reportStatus(FileMd5Running, FileSuccess);
    const std::shared_ptr<FileTransferController> reader = getReader();
    if (!reader) {
        // Without a reader the send fails once its digest is made, as it always did.
        startDigest();
        return;
    }
    NearFileInfo record = getFileInfo();
    record.taskId = getTaskId();
    const std::weak_ptr<SenderFileTask> self = weak_from_this();
    reader->waitForPlace(record, [self]() {
        if (const std::shared_ptr<SenderFileTask> task = self.lock())
            task->startDigest();
    });
}

bool SenderFileTask::isWaitingForPlace() const
{
    const std::shared_ptr<FileTransferController> reader = getReader();
    return reader && reader->isWaitingForPlace(getFileInfo().fileId);
}

void SenderFileTask::startDigest()
{
    if (m_ended)
        return;
    const NearFileInfo info = getFileInfo();
    // Before the digest: a change while it is made must count too.
    m_sourceStamp = SourceStamp::of(info.filePath);
    const std::weak_ptr<SenderFileTask> self = weak_from_this();
    const auto answered = [self](const QString &md5, qint64 fileLength, TransferFileResult result) {
        if (const std::shared_ptr<SenderFileTask> task = self.lock())
            task->onMd5Finish(result, md5, fileLength);
    };
    // A file of one block is read once, and its digest made from what is sent.
    NearFileInfo record = info;
    record.taskId = getTaskId();
    const std::shared_ptr<FileTransferController> reader = getReader();
    if (reader && reader->readWholeFile(record, m_sourceStamp, answered))
        return;
    const bool asked = m_fileInfoProcess->calculateFileMd5(info.filePath, info.checkType, answered);
    // A process that will not answer would leave the send at status 1 for ever.
    if (!asked) {
        finishWithResult(FileMissing);
        return;
    }
    // A larger file's first blocks are read meanwhile, so they leave with the peer's answer.
    if (reader)
        reader->readAhead(record, m_sourceStamp);
}

void SenderFileTask::onMd5Finish(TransferFileResult result, const QString &md5, qint64 fileSize)
{
    if (m_ended)
        return;
    if (result != FileSuccess) {
        finishWithResult(result);
        NF_LOG(QStringLiteral("calculate md5 failed code = %1").arg(int(result)));
        return;
    }
    const std::shared_ptr<FileTransferController> reader = getReader();
    if (!reader) {
        NF_LOG(QStringLiteral("app object is null"));
        finishWithResult(FileComponentMissing);
        return;
    }
    setFileMD5(md5);
    setFileLength(fileSize);
    if (!registerWithReader(*reader))
        return;
    reportStatus(getRequestType() == plainRequestType ? FileRequestBuilt : FileContinueRequestBuilt, FileSuccess);
    NF_LOG(QStringLiteral("taskId = %1").arg(getTaskId()));
    sendFileRequest();
}

bool SenderFileTask::registerWithReader(FileTransferController &reader)
{
    NearFileInfo record = getFileInfo();
    record.taskId = getTaskId();
    // A file the reader cannot open would be announced and then never sent.
    if (!reader.addFile(record, false, m_sourceStamp)) {
        finishWithResult(FileMissing);
        return false;
    }
    return true;
}

void SenderFileTask::waitAfterBusy()
{
    const std::shared_ptr<FileTransferController> reader = getReader();
    if (!reader) {
        finishWithResult(FilePeerBusy);
        return;
    }
    // One wait at a time, however many busy answers the peer sends.
    if (m_askQueued || reader->isWaitingForPlace(getFileInfo().fileId)) {
        NF_LOG(QStringLiteral("peer busy again while waiting, ignored, taskId = %1").arg(getTaskId()));
        return;
    }
    NF_LOG(QStringLiteral("peer busy, taskId = %1").arg(getTaskId()));
    m_askingAgain = true;
    m_askQueued = true;
    NearFileInfo record = getFileInfo();
    record.taskId = getTaskId();
    const std::weak_ptr<SenderFileTask> self = weak_from_this();
    reader->waitAfterBusy(
        record,
        [self]() {
            if (const std::shared_ptr<SenderFileTask> task = self.lock())
                task->askAgain();
        },
        m_pausedByHost);
}

void SenderFileTask::askAgain()
{
    m_askQueued = false;
    if (m_ended)
        return;
    const std::shared_ptr<FileTransferController> reader = getReader();
    if (!reader) {
        finishWithResult(FileComponentMissing);
        return;
    }
    // The digest made before stands; the host heard of the request already. No block goes
    // before the peer takes it this time: each retry would send some for nothing.
    if (!registerWithReader(*reader))
        return;
    reader->pauseTask(getFileInfo().fileId);
    sendFileRequest();
}

void SenderFileTask::sendFileRequest()
{
    const std::shared_ptr<ConnectChannel> channel = getChannel();
    const std::shared_ptr<FileDataImpl> data = getData();
    if (!channel || !data)
        return;
    if (!queueFileRequest(*channel, getTaskId(), AdaptType(getRequestType()), *data, data->getTimeout(),
                          data->getEncrypt()))
        handleSendTaskFinish(false);
}

void SenderFileTask::handleSendTaskFinish(bool written)
{
    NF_LOG(QStringLiteral("taskId = %1").arg(getTaskId()));
    if (m_ended)
        return;
    // Either way the task and its file stay, so that recovery can take them up. A request
    // asked again after busy is no news to the host.
    if (!written)
        reportStatus(FileFailed, FileNotSent);
    else if (!m_askingAgain)
        reportStatus(FileRequestSent, FileSuccess);
}

void SenderFileTask::handleAck(const AckInfo &ack)
{
    NF_LOG(QStringLiteral("ack code = %1, path = %2, taskId = %3")
               .arg(ack.code)
               .arg(getFileInfo().filePath)
               .arg(getTaskId()));
    if (m_ended)
        return;
    switch (ack.code) {
    case 0:
        fileSendFinish();
        return;
    case 1:
        // A busy answer to the request is no failure: the file waits for a place there. A
        // peer that answers busy with 1001 fails the file, as it always did.
        if (ack.error == AckCode1008 && !m_requestTaken && getRequestType() == plainRequestType)
            waitAfterBusy();
        else
            cleanFileTransferData(ack, true);
        return;
    case 3:
        cleanFileTransferData(ack, false);
        return;
    default:
        break;
    }
    if (!handleOwnAck(ack)) {
        NF_LOG(QStringLiteral("ack handler no find, code = %1").arg(ack.code));
        finishWithResult(FileUnknownAck);
    }
}

bool SenderFileTask::handleOwnAck(const AckInfo &ack)
{
    if (ack.code != 2)
        return false;
    m_requestTaken = true;
    startTransfer(-1);
    reportStatus(FileTransferring, FileSuccess);
    return true;
}

void SenderFileTask::startTransfer(qint64 offset)
{
    m_transferStarted = true;
    m_transferTimer.start();
    if (const std::shared_ptr<FileTransferController> reader = getReader())
        reader->resumeTask(getFileInfo().fileId, offset);
}

void SenderFileTask::stopTransferClock()
{
    if (m_transferTimer.isValid()) {
        m_transferMs += m_transferTimer.elapsed();
        m_transferTimer.invalidate();
    }
    setTransmissionTime(m_transferMs);
}

void SenderFileTask::fileSendFinish()
{
    stopTransferClock();
    // The peer has every byte, but a source changed after its last block was read is not
    // what was sent.
    const TransferFileResult source = m_sourceStamp.checkAgainst(getFileInfo().filePath);
    if (source != FileSuccess) {
        NF_LOG(QStringLiteral("source changed while sent, path = %1").arg(getFileInfo().filePath));
        finishWithResult(source);
        return;
    }
    reportStatus(FileFinished, FileSuccess);
    const NearFileInfo info = getFileInfo();
    const qint64 speed = m_transferMs > 0 ? info.fileLength / m_transferMs : 0;
    NF_LOG(QStringLiteral("filePath = %1, transmission time = %2, per second speed = %3")
               .arg(info.filePath)
               .arg(m_transferMs)
               .arg(speed));
    finish();
}

void SenderFileTask::cleanFileTransferData(const AckInfo &ack, bool failed)
{
    NF_LOG(QStringLiteral("taskid = %1, path = %2, failed = %3")
               .arg(getTaskId())
               .arg(getFileInfo().filePath)
               .arg(failed ? 1 : 0));
    finishWithResult(failed ? TransferFileResult(ackCodeToResult(ack.error)) : FileCancelledByPeer);
}

void SenderFileTask::pause()
{
    m_pausedByHost = true;
    stopTransferClock();
    if (const std::shared_ptr<FileTransferController> reader = getReader())
        reader->pauseTask(getFileInfo().fileId);
}

void SenderFileTask::resumeFrom(qint64 offset)
{
    m_pausedByHost = false;
    startTransfer(offset);
}

void SenderFileTask::resume()
{
    m_pausedByHost = false;
    startTransfer(-1);
}

void SenderFileTask::quit()
{
    if (m_ended)
        return;
    reportStatus(FileFailed, FileTaskQuit);
}

void SenderFileTask::finishWithResult(TransferFileResult result)
{
    if (m_ended)
        return;
    reportStatus(FileFailed, result);
    const bool cancelled = result == FileCancelled || result == FileCancelledByPeer;
    endTask(cancelled ? Ending::Cancelled : Ending::Failed);
}

void SenderFileTask::failAndTellPeer(TransferFileResult result)
{
    if (m_ended)
        return;
    const std::shared_ptr<ConnectChannel> channel = getChannel();
    if (m_transferStarted && channel)
        queueFileAnswer(*channel, getTaskId(), AdaptType::StreamInfo, 1, resultToAckCode(result));
    finishWithResult(result);
}

void SenderFileTask::blockRefused(TransferFileResult result)
{
    // Blocks read before the busy answer came reach a peer with no download for them; their
    // refusals are no failure of the file, which is asked for again.
    if (m_askingAgain && !m_requestTaken) {
        NF_LOG(QStringLiteral("block refused while the peer was busy, taskId = %1").arg(getTaskId()));
        return;
    }
    finishWithResult(result);
}

void SenderFileTask::finish()
{
    endTask(Ending::Done);
}

void SenderFileTask::cancel()
{
    endTask(Ending::Cancelled);
}

void SenderFileTask::endWithoutRelease()
{
    if (m_ended)
        return;
    m_ended = true;
    Task::finish();
}

void SenderFileTask::endTask(Ending ending)
{
    if (m_ended)
        return;
    m_ended = true;
    // Without a reader (the peer's version never came) the task still ends.
    if (const std::shared_ptr<FileTransferController> reader = getReader()) {
        if (ending == Ending::Cancelled)
            reader->cancelTask(getFileInfo().fileId);
        else
            reader->removeFile(getFileInfo().fileId, ending == Ending::Failed);
    }
    Task::finish();
}

} // namespace Nearfield
