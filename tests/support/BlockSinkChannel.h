#pragma once

#include "nearfield/connection/BlockAdaptDataPackage.h"
#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/connection/NearfieldProtocol.h"
#include "nearfield/core/AckInfo_p.h"
#include "nearfield/core/CommonSignalObject_p.h"
#include "nearfield/core/DeleteLater_p.h"
#include "nearfield/core/FileDataImpl_p.h"
#include "nearfield/core/NearfieldHandlerManager.h"
#include "nearfield/core/NearfieldObserverCenter_p.h"
#include "nearfield/core/SeedCreator_p.h"
#include "nearfield/core/ThreadPoolManager_p.h"
#include "nearfield/core/TransferSizes_p.h"
#include "nearfield/transfer/ChannelFileControllers.h"
#include "nearfield/transfer/FileInfoProcess.h"
#include "nearfield/transfer/FileTask.h"
#include "nearfield/transfer/FileTransferController.h"
#include "nearfield/transfer/ReceivingTaskHandler.h"

#include "LinkedChannels.h"
#include "StandingChannel.h"

#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QPair>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>

// One block package as a channel queued it; the bytes are a deep copy, so the reader's buffer
// is free again once the block task ends.
struct QueuedBlock
{
    qint64 taskId = 0;
    QString fileId;
    QString ownerId;
    qint64 offset = 0;
    QByteArray bytes;
    const char *buffer = nullptr;
    bool encrypt = false;
    Nearfield::SendPriority priority = Nearfield::SendPriority::Request;
    qint32 timeoutMs = 0;
    qint64 atMs = 0; // on the channel's clock, from its construction
};

// (file id, offset) of each block, in the order they were queued.
using Blocks = QList<QPair<QString, qint64>>;

inline Blocks order(const QList<QueuedBlock> &blocks)
{
    Blocks seen;
    for (const QueuedBlock &block : blocks)
        seen.append({block.fileId, block.offset});
    return seen;
}

inline QByteArray joined(const QList<QueuedBlock> &blocks)
{
    QByteArray all;
    for (const QueuedBlock &block : blocks)
        all.append(block.bytes);
    return all;
}

// An accepted channel whose send queue is a list: block packages are recorded and, as the
// test chooses, written (or not) on the next pass of the event loop and acknowledged by the
// peer (or not), through the channel's own signals, so its task registry routes them.
class BlockSinkChannel : public Nearfield::ConnectChannel
{
    Q_OBJECT
public:
    enum class Write { Auto, Hold };

    explicit BlockSinkChannel(const std::shared_ptr<Nearfield::ClientSocket> &socket)
        : ConnectChannel(socket)
    {
        clock.start();
    }

    void addtoQueue(qint32 headerType, const std::shared_ptr<Nearfield::AdaptDataPackage> &adapt) override
    {
        auto block = std::dynamic_pointer_cast<Nearfield::BlockAdaptDataPackage>(adapt);
        if (!block) {
            if (!adapt)
                return;
            requests.append({headerType, adapt->getTaskId(), adapt->getAdaptType(), adapt->getData()});
            if (requestWrite == Write::Hold)
                return;
            const qint64 id = adapt->getTaskId();
            QTimer::singleShot(0, this, [this, id]() { writeRequest(id, true); });
            return;
        }
        QueuedBlock queued;
        queued.taskId = block->getTaskId();
        queued.fileId = block->getFileInfo().fileId;
        queued.ownerId = block->getFileInfo().ownerId;
        queued.offset = block->getFileInfo().fileOffset;
        const QByteArray data = block->getData();
        queued.buffer = data.constData();
        queued.bytes = QByteArray(data.constData(), data.size());
        queued.encrypt = block->getEncrypt();
        queued.priority = block->getPriority();
        queued.timeoutMs = block->getTimeout();
        queued.atMs = clock.elapsed();
        blocks.append(queued);
        if (write == Write::Hold)
            return;
        const qint64 id = queued.taskId;
        QTimer::singleShot(0, this, [this, id]() { completeWrite(id, true); });
    }

    void completeWrite(qint64 taskId, bool written)
    {
        Nearfield::CommonSignalObject *signalObject = getSignalObject();
        if (!signalObject)
            return;
        if (!written) {
            Q_EMIT signalObject->sendTaskFailed(taskId);
            return;
        }
        Q_EMIT signalObject->sendTaskFinish(taskId);
        if (autoAck)
            QTimer::singleShot(0, this, [this, taskId]() { ack(taskId); });
    }

    // A package that is not a block: written, or not, without the peer's block answer.
    void writeRequest(qint64 taskId, bool written)
    {
        if (Nearfield::CommonSignalObject *signalObject = getSignalObject()) {
            if (written)
                Q_EMIT signalObject->sendTaskFinish(taskId);
            else
                Q_EMIT signalObject->sendTaskFailed(taskId);
        }
    }

    void ack(qint64 taskId, qint32 code = 0, qint32 error = 0)
    {
        Nearfield::AckInfo info;
        info.code = code;
        info.error = error;
        if (Nearfield::CommonSignalObject *signalObject = getSignalObject())
            Q_EMIT signalObject->reciveAck(taskId, info);
    }

    QList<QueuedBlock> blocksOf(const QString &fileId) const
    {
        QList<QueuedBlock> of;
        for (const QueuedBlock &block : blocks) {
            if (block.fileId == fileId)
                of.append(block);
        }
        return of;
    }

    struct Request
    {
        qint32 headerType = 0;
        qint64 taskId = 0;
        Nearfield::AdaptType bodyType = Nearfield::AdaptType::None;
        QByteArray payload;
    };

    Write write = Write::Auto;
    Write requestWrite = Write::Auto;
    bool autoAck = true;
    QList<QueuedBlock> blocks;
    QList<Request> requests;
    QElapsedTimer clock;
};

// Stands in for the sender file task: only what the block side asks of it. A failure
// removes the file from the reader, as the sender's own clean-up does, unless told not to.
class StubSenderFileTask : public Nearfield::FileTask
{
    Q_OBJECT
public:
    StubSenderFileTask(const std::shared_ptr<Nearfield::ConnectChannel> &channel, qint64 taskId,
                       const std::shared_ptr<Nearfield::FileDataImpl> &data)
        : FileTask(channel, taskId, data, true)
    {
    }
    void start() override {}
    void finishWithResult(Nearfield::TransferFileResult result) override
    {
        failures.append(result);
        if (!removesFileOnFailure) {
            FileTask::finishWithResult(result);
            return;
        }
        if (auto channel = getChannel()) {
            if (auto reader = fileTransferControllerOf(channel))
                reader->removeFile(getFileInfo().fileId);
        }
        finish();
    }
    QList<Nearfield::TransferFileResult> failures;
    // Off: the file stays registered with the reader, as the plain file task leaves it.
    bool removesFileOnFailure = true;
};

// A block reader on a BlockSinkChannel whose peer speaks the version given, with files in a
// temporary directory that is also the write directory unless another is given.
struct BlockReaderFixture
{
    // Without a version (below 0) the channel has no block reader.
    explicit BlockReaderFixture(int version, const QString &writeDir = QString())
    {
        services.seedCreator = std::make_shared<Nearfield::SeedCreator>();
        services.seedCreator->setSeed(11);
        services.observerCenter = std::make_shared<Nearfield::NearfieldObserverCenter>();
        services.handlerManager = std::make_shared<Nearfield::NearfieldHandlerManager>();
        services.commonBodyHandlers = Nearfield::ReceivingTaskHandler::makeBodyHandlers();
        services.handlerManager->addHandler(std::make_shared<SilentAuthHandler>());
        services.threadPoolManager = std::make_shared<Nearfield::ThreadPoolManager>();
        services.threadPoolManager->init(true, 0);
        Nearfield::addFileControllers(services);
        services.fileInfoProcess =
            Nearfield::makeDeleteLaterShared(new Nearfield::FileInfoProcess(services.threadPoolManager->getThread()));
        channel = Nearfield::makeDeleteLaterShared(new BlockSinkChannel(
            Nearfield::makeDeleteLaterShared<Nearfield::ClientSocket>(new StandingSocket())));
        channel->init(&services, QStringLiteral("127.0.0.1"), 4000, 1, 0, writeDir.isEmpty() ? dir.path() : writeDir,
                      QString(), QString(), {});
        if (version >= 0)
            channel->onRecieveHostVersion(qint8(version));
        reader = fileTransferControllerOf(channel);
    }
    ~BlockReaderFixture()
    {
        if (channel)
            channel->unInit();
    }

    // Bytes that differ from block to block, so a block out of place shows.
    static QByteArray content(qint64 size)
    {
        QByteArray bytes(int(size), Qt::Uninitialized);
        for (qint64 i = 0; i < size; ++i)
            bytes[int(i)] = char((i * 131 + i / Nearfield::Sizes::FileBlockBytes * 7) % 251);
        return bytes;
    }

    QString makeFile(const QString &name, qint64 size)
    {
        const QString path = dir.filePath(name);
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(content(size));
        return path;
    }

    Nearfield::NearFileInfo record(const QString &name, qint64 size, qint64 taskId)
    {
        Nearfield::NearFileInfo info;
        info.taskId = taskId;
        info.ownerId = QStringLiteral("owner-%1").arg(name);
        info.fileId = QStringLiteral("file-%1").arg(name);
        info.filePath = makeFile(name, size);
        info.fileLength = size;
        return info;
    }

    // A file of that size registered with the reader and a running sender task for it.
    std::shared_ptr<StubSenderFileTask> send(const QString &name, qint64 size, bool encrypt = false)
    {
        const qint64 taskId = ++lastTaskId;
        const Nearfield::NearFileInfo info = record(name, size, taskId);
        auto data = std::make_shared<Nearfield::FileDataImpl>();
        data->setFileInfo(info);
        data->setEncrypt(encrypt);
        auto task = std::make_shared<StubSenderFileTask>(channel, taskId, data);
        channel->addTask(task);
        tasks.append(task);
        reader->addFile(info, false);
        return task;
    }

    QTemporaryDir dir;
    Nearfield::ChannelServices services;
    std::shared_ptr<BlockSinkChannel> channel;
    std::shared_ptr<Nearfield::FileTransferController> reader;
    QList<std::shared_ptr<StubSenderFileTask>> tasks;
    qint64 lastTaskId = 9000;
};
