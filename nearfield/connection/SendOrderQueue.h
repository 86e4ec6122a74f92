#pragma once

#include "nearfield/connection/BasePackage.h"
#include "nearfield/connection/PackProcesser.h"
#include "nearfield/connection/TokenInfo.h"
#include "nearfield/core/BufferPool_p.h"
#include "nearfield/core/TransferSizes_p.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>

#include <atomic>
#include <deque>
#include <memory>

namespace Nearfield {

class CommonSignalObject;
class NearfieldThread;
class SocketSendController;

// Decides which package of a channel goes out next: by send order (smaller first, first in
// first out within one order), one package in flight at a time, and never a package that
// needs authentication before the connection is authorised. Packing runs on the queue's own
// send thread, except for a small package that goes while nothing else is in flight, which is
// packed and written on the main thread at once; everything else on the main thread.
class SendOrderQueue : public QObject
{
    Q_OBJECT
public:
    // The connection's pack processer as the queue uses it: isValid and pack on the send
    // thread, setKey on the main thread.
    class Packer : public PackProcesser
    {
    public:
        virtual void setKey(const TokenInfo &token) = 0;
    };

    enum AuthState : int { AuthInitial = -1, AuthSuspended = 0, AuthAuthorised = 2 };

    // What a waiting package costs beyond its body: the package, its body, and for an answer the
    // task that waits for it to be written.
    static constexpr qint64 kPackageOverhead = 4096;
    // Bytes a channel may hold waiting, answers and the host's own packages alike; beyond it
    // the queue reports overCap.
    static constexpr qint64 kDefaultCapBytes = Sizes::SendQueueCapBytes;
    // Answers that may wait for a key before the connection is authorised; later ones are dropped.
    static constexpr int kMaxRepliesBeforeAuth = Counts::RepliesBeforeAdmission;
    // Kept frame buffers: a file block's frame fits, and one frame is in flight at a time.
    static constexpr int kKeptFrames = 2;
    static constexpr qint64 kFrameBufferBytes = Sizes::SendFrameBufferBytes;
    // Bodies up to this size are packed on the main thread (see setInlinePackBodyBytes).
    static constexpr qint64 kInlinePackBodyBytes = Sizes::InlinePackBodyBytes;

    // The channel's queue: packs with its own NearfieldPackProcesser. Main thread.
    static std::shared_ptr<SendOrderQueue> create(const std::shared_ptr<SocketSendController> &sender,
                                                  const std::shared_ptr<NearfieldThread> &sendThread);

    // SendController: send(qint64, QByteArray) from any thread, and the signals
    // sendTaskDataFinish(qlonglong) (frame written in full) and sendTaskDataFailed(qlonglong)
    // (frame not written). Main thread. The queue owns the pack processer and stops the send
    // thread when it goes.
    template <class SendController>
    static std::shared_ptr<SendOrderQueue> create(const std::shared_ptr<SendController> &sender,
                                                  const std::shared_ptr<NearfieldThread> &sendThread,
                                                  std::unique_ptr<Packer> packer)
    {
        std::shared_ptr<FrameSink> sink;
        if (sender)
            sink = std::make_shared<SinkOf<SendController>>(sender);
        std::shared_ptr<SendOrderQueue> queue = make(sink, sendThread, std::move(packer));
        if (sender) {
            connect(sender.get(), &SendController::sendTaskDataFinish, queue.get(),
                    &SendOrderQueue::onSendTaskDataFinish);
            connect(sender.get(), &SendController::sendTaskDataFailed, queue.get(),
                    &SendOrderQueue::onSendTaskDataFailed);
        }
        return queue;
    }

    ~SendOrderQueue() override;

    // A package whose body is at most this many bytes, when it goes while nothing else of the
    // queue is in flight, is packed and handed to the controller on the main thread, from the
    // event loop like a frame from the send thread: two thread hand-offs less for every small
    // package, and one pass of the loop writes all that follow one another so. Negative (the default of a queue made with its
    // own controller type) packs everything on the send thread; the channel's queue packs
    // bodies up to kInlinePackBodyBytes so. The controller's send must accept a frame from the
    // main thread.
    void setInlinePackBodyBytes(qint64 bytes) { m_inlinePackBodyBytes = bytes; }

    // Main thread. The order of the body's priority; Immediate is sent at once.
    void push(qint32 order, const std::shared_ptr<BasePackage> &package);
    // Main thread: the connection's token was updated.
    void resume(const TokenInfo &token);
    // Main thread: the channel is done with the queue. Queued packages go unreported and the
    // queue signals nothing more; safe from inside a slot its own signal reached.
    void close();
    // The send thread serves other queues too: the queue leaves it running when it goes, and
    // its owner gives it back to the pool.
    void setThreadShared(bool shared) { m_threadShared = shared; }

    int getAuthState() const { return m_authState.load(); }
    // Bytes of every package waiting in the queue, each counted with kPackageOverhead. Main thread.
    qint64 queuedBytes() const { return m_queuedBytes; }
    void setCapBytes(qint64 capBytes) { m_capBytes = capBytes; }
    bool isOverCap() const { return m_overCap; }
    // The host's own packages (requests, blocks) enter the queue only below this share of the
    // cap and wait in order behind it otherwise, so that they alone never take it over the cap:
    // answers always find room, and two hosts sending files both ways keep reading each other.
    qint64 ownLimitBytes() const { return m_capBytes - m_capBytes / 4; }
    // Whether a package of the host's own would enter the queue now.
    bool hasRoom() const { return m_held.empty() && admits(); }
    // The host's own packages waiting for room.
    int heldCount() const { return int(m_held.size()); }
    // roomAvailable is emitted once, the next time the queue has room.
    void wantRoom() { m_roomWanted = true; }

Q_SIGNALS:
    // Authentication is needed; once per round.
    void suspend();
    // A package the queue let go of unsent (cancelled, not packed, no sender or send thread),
    // so its task can be told, as for a failed write.
    void packageDropped(qlonglong taskId);
    // The waiting bytes went over the cap (true) or back under it (false).
    void overCap(bool over);
    // After wantRoom: the host's own packages may enter the queue again.
    void roomAvailable();

public Q_SLOTS:
    void onSendTaskDataFinish(qlonglong taskId);
    void onSendTaskDataFailed(qlonglong taskId);
    void onResetToQueue(int order, std::shared_ptr<Nearfield::BasePackage> package, bool requestAuth);

private:
    // Where packed frames go (the send controller); called on the send thread.
    class FrameSink
    {
    public:
        virtual ~FrameSink() = default;
        virtual void send(qint64 taskId, const QByteArray &frame) = 0;
    };

    template <class SendController>
    class SinkOf : public FrameSink
    {
    public:
        explicit SinkOf(std::shared_ptr<SendController> controller)
            : m_controller(std::move(controller))
        {
        }
        void send(qint64 taskId, const QByteArray &frame) override { m_controller->send(taskId, frame); }

    private:
        std::shared_ptr<SendController> m_controller;
    };

    SendOrderQueue(std::shared_ptr<FrameSink> sink, std::shared_ptr<NearfieldThread> sendThread,
                   std::unique_ptr<Packer> packer);
    static std::shared_ptr<SendOrderQueue> make(std::shared_ptr<FrameSink> sink,
                                                std::shared_ptr<NearfieldThread> sendThread,
                                                std::unique_ptr<Packer> packer);

    // What became of a package at the send step.
    enum class Step { Sent, HandBack, NeedsKey };

    void innerCheck();
    void takeAndSend();
    std::shared_ptr<BasePackage> takeNext(qint32 *order, QList<qint64> *dropped);
    void sendpackage(qint32 order, const std::shared_ptr<BasePackage> &package);
    // Send thread; lets go of the package before the frame leaves, so that the main thread,
    // which holds it in flight, releases it last.
    void asynSend(qint32 order, std::shared_ptr<BasePackage> package);
    // Main thread, from the event loop: packs and writes the package taken to go here, and
    // those taken meanwhile.
    void writeOnMainThread();
    // Packs into one of frames and hands the frame to the sink, letting go of package first;
    // package stays as it was when the step did not send it.
    Step packAndSend(std::shared_ptr<BasePackage> &package, BufferPool &frames);
    bool packsOnMainThread(const std::shared_ptr<BasePackage> &package) const;
    void landed(const std::shared_ptr<BasePackage> &package);
    void landed(qint64 taskId);
    void reduceSendCount();
    bool pushpackageToFront(qint32 order, const std::shared_ptr<BasePackage> &package);
    void suspendForAuth();
    void drop(qint64 taskId);
    // Keeps the count of waiting answer bytes as a package enters or leaves the waiting lists.
    void account(qint32 order, const std::shared_ptr<BasePackage> &package, int sign);
    bool mayWaitForAuth(qint32 order, const std::shared_ptr<BasePackage> &package);
    // Moves the host's packages that waited for room into the queue while there is room.
    void admitHeld();
    // An empty queue takes one package whatever the cap, so that a tiny cap still moves.
    bool admits() const { return m_queuedBytes == 0 || m_queuedBytes < ownLimitBytes(); }

    std::weak_ptr<SendOrderQueue> m_self;
    std::unique_ptr<CommonSignalObject> m_signalObject;
    std::shared_ptr<FrameSink> m_sink;
    std::shared_ptr<NearfieldThread> m_sendThread;
    std::unique_ptr<Packer> m_packer;
    // Frames are packed into these on the send thread; one is free again once the socket has
    // taken its bytes.
    BufferPool m_frames;
    // The main thread's own frames, for the small packages it packs itself.
    BufferPool m_mainFrames;
    qint64 m_inlinePackBodyBytes = -1;
    // Taken off the queue to be packed on the main thread, and in flight already: one package,
    // and the immediate ones that came meanwhile in front of it.
    std::deque<std::pair<qint32, std::shared_ptr<BasePackage>>> m_mainPending;
    bool m_writePosted = false;
    bool m_writing = false;
    bool m_checkWanted = false;
    QMap<qint32, QList<std::shared_ptr<BasePackage>>> m_queue;
    // The host's own packages that came while the queue had no room, in arrival order.
    std::deque<std::pair<qint32, std::shared_ptr<BasePackage>>> m_held;
    bool m_roomWanted = false;
    // Handed to the send thread and not yet written or handed back. Held here so that each is
    // released on the main thread, where its pool takes it back without a queued return.
    std::deque<std::shared_ptr<BasePackage>> m_inFlight;
    int m_sendCount = 0;
    bool m_closed = false;
    bool m_threadShared = false;
    qint64 m_queuedBytes = 0;
    qint64 m_capBytes = kDefaultCapBytes;
    bool m_overCap = false;
    bool m_repliesDroppedLogged = false;
    std::atomic<int> m_authState{AuthInitial};
};

} // namespace Nearfield
