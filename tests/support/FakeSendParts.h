#pragma once

#include "nearfield/connection/SendOrderQueue.h"

#include <QMetaObject>
#include <QMutex>
#include <QObject>
#include <QSemaphore>
#include <QSet>
#include <QThread>

#include <algorithm>
#include <atomic>

// Stands in for the send controller: records frames on the main thread, finishes them when
// told to (or at once with autoFinish). With writeAtOnce a frame sent from the main thread is
// recorded and finished from inside send, as a socket that takes it whole does.
class FakeSendController : public QObject
{
    Q_OBJECT
public:
    // Send thread or main thread, as the queue calls it.
    void send(qint64 taskId, const QByteArray &frame)
    {
        if (writeAtOnce && QThread::currentThread() == thread()) {
            ++depth;
            maxDepth = std::max(maxDepth, depth);
            sent.append(taskId);
            frames.append(frame);
            Q_EMIT sendTaskDataFinish(taskId);
            --depth;
            return;
        }
        QMetaObject::invokeMethod(
            this,
            [this, taskId, frame]() {
                sent.append(taskId);
                frames.append(frame);
                if (autoFinish)
                    Q_EMIT sendTaskDataFinish(taskId);
            },
            Qt::QueuedConnection);
    }
    void finish(qint64 taskId) { Q_EMIT sendTaskDataFinish(taskId); }
    void fail(qint64 taskId) { Q_EMIT sendTaskDataFailed(taskId); }

    QList<qint64> sent;
    QList<QByteArray> frames;
    bool autoFinish = false;
    bool writeAtOnce = false;
    // Calls of send inside one another, and the most seen.
    int depth = 0;
    int maxDepth = 0;

Q_SIGNALS:
    void sendTaskDataFinish(qlonglong taskId);
    void sendTaskDataFailed(qlonglong taskId);
};

// Stands in for the pack processer: a frame is the task id in decimal; packing can be made to
// fail by task id or to wait on a semaphore, and the key's validity is a switch.
class FakePacker : public Nearfield::SendOrderQueue::Packer
{
public:
    bool isValid() override { return valid.load(); }
    bool pack(const std::shared_ptr<Nearfield::BasePackage> &package, QByteArray &frame) override
    {
        if (holdPacking.load()) {
            inPack.store(true);
            packGate.acquire();
        }
        QMutexLocker lock(&mutex);
        packed.append(package->taskId());
        packedOn.append(QThread::currentThread());
        if (failing.contains(package->taskId()))
            return false;
        frame = QByteArray::number(package->taskId());
        return true;
    }
    void setKey(const Nearfield::TokenInfo &) override
    {
        ++keys;
        valid.store(true);
    }

    QList<qint64> packedIds()
    {
        QMutexLocker lock(&mutex);
        return packed;
    }
    // The thread each package was packed on, in the order of packedIds.
    QList<QThread *> packedThreads()
    {
        QMutexLocker lock(&mutex);
        return packedOn;
    }
    void failFor(qint64 taskId)
    {
        QMutexLocker lock(&mutex);
        failing.insert(taskId);
    }

    std::atomic<bool> valid{true};
    std::atomic<bool> holdPacking{false};
    std::atomic<bool> inPack{false};
    QSemaphore packGate;
    int keys = 0; // main thread only

private:
    QMutex mutex;
    QList<qint64> packed;
    QList<QThread *> packedOn;
    QSet<qint64> failing;
};
