#include "nearfield/connection/SendOrderQueue.h"

#include "nearfield/connection/AdaptDataPackage.h"
#include "nearfield/connection/NearfieldPackProcesser.h"
#include "nearfield/connection/NearfieldPackage.h"
#include "nearfield/connection/SocketSendController.h"

#include "nearfield/core/CommonSignalObject_p.h"
#include "nearfield/core/DeleteLater_p.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/core/NearfieldThread_p.h"

#include <algorithm>
#include <climits>
#include <utility>

namespace Nearfield {

namespace {

constexpr qint32 ImmediateOrder = INT_MIN;
const qint32 ReplyOrder = priorityToOrder(qint32(SendPriority::Reply));

qint64 bodySize(const std::shared_ptr<BasePackage> &package)
{
    const auto *nearfieldPackage = dynamic_cast<const NearfieldPackage *>(package.get());
    const auto *body = nearfieldPackage ? dynamic_cast<const AdaptDataPackage *>(nearfieldPackage->getAdaptPackage().get())
                                        : nullptr;
    return body ? body->totalSize() : 0;
}

qint64 waitingSize(const std::shared_ptr<BasePackage> &package)
{
    return SendOrderQueue::kPackageOverhead + PackageHeaderLength + bodySize(package);
}

class NearfieldPacker final : public SendOrderQueue::Packer
{
public:
    bool isValid() override { return m_processer.isValid(); }
    bool pack(const std::shared_ptr<BasePackage> &package, QByteArray &frame) override
    {
        return m_processer.pack(package, frame);
    }
    // An unusable token is logged by the processer and never passes isValid; telling the
    // host is the channel's part.
    void setKey(const TokenInfo &token) override { m_processer.setKey(token); }

private:
    NearfieldPackProcesser m_processer;
};

} // namespace

SendOrderQueue::SendOrderQueue(std::shared_ptr<FrameSink> sink, std::shared_ptr<NearfieldThread> sendThread,
                               std::unique_ptr<Packer> packer)
    : m_signalObject(std::make_unique<CommonSignalObject>())
    , m_sink(std::move(sink))
    , m_sendThread(std::move(sendThread))
    , m_packer(std::move(packer))
    , m_frames(kKeptFrames, kFrameBufferBytes)
    , m_mainFrames(kKeptFrames, PackageHeaderLength + kInlinePackBodyBytes)
{
    qRegisterMetaType<std::shared_ptr<BasePackage>>("std::shared_ptr<BasePackage>");
    qRegisterMetaType<std::shared_ptr<BasePackage>>("std::shared_ptr<Nearfield::BasePackage>");
    // Emitted on the send thread, so queued to the main thread where the queue lives.
    connect(m_signalObject.get(), &CommonSignalObject::resetToQueue, this, &SendOrderQueue::onResetToQueue);
}

std::shared_ptr<SendOrderQueue> SendOrderQueue::create(const std::shared_ptr<SocketSendController> &sender,
                                                       const std::shared_ptr<NearfieldThread> &sendThread)
{
    std::shared_ptr<SendOrderQueue> queue =
        create<SocketSendController>(sender, sendThread, std::make_unique<NearfieldPacker>());
    // The controller writes a frame sent from the main thread at once.
    queue->setInlinePackBodyBytes(kInlinePackBodyBytes);
    return queue;
}

std::shared_ptr<SendOrderQueue> SendOrderQueue::make(std::shared_ptr<FrameSink> sink,
                                                     std::shared_ptr<NearfieldThread> sendThread,
                                                     std::unique_ptr<Packer> packer)
{
    // The send step holds the queue while it runs, so the last reference may drop on the send
    // thread; and the channel may let go from a host slot reached through the queue's own
    // signal. Either way the queue goes through the main thread's event loop.
    std::shared_ptr<SendOrderQueue> queue =
        makeDeleteLaterShared(new SendOrderQueue(std::move(sink), std::move(sendThread), std::move(packer)));
    queue->m_self = queue;
    return queue;
}

SendOrderQueue::~SendOrderQueue()
{
    // A closed connection leaves no send thread behind; queued packages go with the queue.
    if (m_sendThread && !m_threadShared)
        m_sendThread->stop();
}

void SendOrderQueue::close()
{
    m_closed = true;
    m_queue.clear();
    m_held.clear();
    m_mainPending.clear();
    // A report still on its way from the send thread, or the rest of a loop that told a host
    // slot which closed us, reaches nobody now.
    disconnect(this, nullptr, nullptr, nullptr);
}

void SendOrderQueue::push(qint32 order, const std::shared_ptr<BasePackage> &package)
{
    if (m_closed)
        return;
    if (order == ImmediateOrder) {
        sendpackage(order, package);
        return;
    }
    if (!mayWaitForAuth(order, package)) {
        if (package)
            drop(package->taskId());
        return;
    }
    if (order > ReplyOrder && !hasRoom()) {
        m_held.emplace_back(order, package);
        return;
    }
    m_queue[order].append(package);
    account(order, package, 1);
    innerCheck();
}

bool SendOrderQueue::mayWaitForAuth(qint32 order, const std::shared_ptr<BasePackage> &package)
{
    // Answers to a peer that has no key yet can never leave: a peer that floods unauthorised
    // requests must not make them pile up.
    if (!package || order != ReplyOrder || !package->isNeedAuth() || m_authState.load() == AuthAuthorised)
        return true;
    int waiting = 0;
    for (const std::shared_ptr<BasePackage> &queued : qAsConst(m_queue[order]))
        waiting += queued && queued->isNeedAuth() ? 1 : 0;
    if (waiting < kMaxRepliesBeforeAuth)
        return true;
    if (!m_repliesDroppedLogged) {
        m_repliesDroppedLogged = true;
        NF_LOG(QStringLiteral("answers waiting for a key are dropped beyond %1").arg(kMaxRepliesBeforeAuth));
    }
    return false;
}

void SendOrderQueue::admitHeld()
{
    while (!m_held.empty() && admits()) {
        const std::pair<qint32, std::shared_ptr<BasePackage>> next = m_held.front();
        m_held.pop_front();
        m_queue[next.first].append(next.second);
        account(next.first, next.second, 1);
    }
}

void SendOrderQueue::account(qint32, const std::shared_ptr<BasePackage> &package, int sign)
{
    if (!package)
        return;
    m_queuedBytes = std::max<qint64>(0, m_queuedBytes + sign * waitingSize(package));
    const bool over = m_queuedBytes > m_capBytes;
    if (over == m_overCap)
        return;
    m_overCap = over;
    NF_LOG(QStringLiteral("queued bytes %1 the cap: %2 of %3").arg(over ? QStringLiteral("over") : QStringLiteral("back under"))
               .arg(m_queuedBytes)
               .arg(m_capBytes));
    Q_EMIT overCap(over);
}

void SendOrderQueue::resume(const TokenInfo &token)
{
    NF_LOG(QStringLiteral("queue resume"));
    if (m_packer)
        m_packer->setKey(token);
    m_authState.store(AuthAuthorised);
    innerCheck();
}

void SendOrderQueue::innerCheck()
{
    // Inside a write on the main thread: the loop there takes the next package once the write
    // returned, so that what a task queued meanwhile takes its place by order.
    if (m_writing) {
        m_checkWanted = true;
        return;
    }
    takeAndSend();
}

void SendOrderQueue::takeAndSend()
{
    if (m_closed || m_sendCount > 0)
        return;
    QList<qint64> dropped;
    qint32 order = 0;
    admitHeld();
    const std::shared_ptr<BasePackage> package = takeNext(&order, &dropped);
    admitHeld();
    if (package) {
        if (package->isNeedAuth() && m_authState.load() != AuthAuthorised) {
            NF_LOG(QStringLiteral("need auth"));
            pushpackageToFront(order, package);
            suspendForAuth();
        } else {
            sendpackage(order, package);
        }
    }
    // Told only now that the queue is consistent again: a task may queue anew from here.
    for (qint64 taskId : qAsConst(dropped))
        drop(taskId);
    if (m_roomWanted && !m_closed && hasRoom()) {
        m_roomWanted = false;
        Q_EMIT roomAvailable();
    }
}

std::shared_ptr<BasePackage> SendOrderQueue::takeNext(qint32 *order, QList<qint64> *dropped)
{
    for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
        QList<std::shared_ptr<BasePackage>> &list = it.value();
        while (!list.isEmpty()) {
            std::shared_ptr<BasePackage> package = list.takeFirst();
            if (!package)
                continue;
            account(it.key(), package, -1);
            if (package->isCancelled()) {
                dropped->append(package->taskId());
                continue;
            }
            *order = it.key();
            return package;
        }
    }
    return {};
}

void SendOrderQueue::sendpackage(qint32 order, const std::shared_ptr<BasePackage> &package)
{
    if (!m_sendThread || m_sendThread->isStopped()) {
        NF_LOG(QStringLiteral("send thread is null"));
        if (package)
            drop(package->taskId());
        return;
    }
    // Only with nothing in flight: the packer is then idle on the send thread and no earlier
    // frame of the queue is still on its way to the controller. An immediate package that comes
    // while one waits to be packed here is packed here too, ahead of it: the packer is the main
    // thread's until that one is written.
    const bool here = m_mainPending.empty() ? m_sendCount == 0 && packsOnMainThread(package) : true;
    ++m_sendCount;
    if (package)
        m_inFlight.push_back(package);
    if (here) {
        if (order == ImmediateOrder)
            m_mainPending.emplace_front(order, package);
        else
            m_mainPending.emplace_back(order, package);
        if (!m_writing && !m_writePosted) {
            m_writePosted = true;
            const std::weak_ptr<SendOrderQueue> weakSelf = m_self;
            QMetaObject::invokeMethod(
                this,
                [weakSelf] {
                    if (const std::shared_ptr<SendOrderQueue> self = weakSelf.lock())
                        self->writeOnMainThread();
                },
                Qt::QueuedConnection);
        }
        return;
    }
    const std::weak_ptr<SendOrderQueue> weakSelf = m_self;
    m_sendThread->postTask([weakSelf, order, package]() mutable {
        if (const std::shared_ptr<SendOrderQueue> self = weakSelf.lock())
            self->asynSend(order, std::move(package));
    });
}

void SendOrderQueue::writeOnMainThread()
{
    m_writePosted = false;
    m_writing = true;
    // A frame the socket takes whole finishes from inside the write, and its task may queue the
    // next package from there: the next one is taken once the write returned, so a task is never
    // told of a write from inside its own push, an answer queued so passes what waits behind,
    // and a run of small packages leaves from this loop rather than from nested calls.
    while (!m_closed && !m_mainPending.empty()) {
        const std::pair<qint32, std::shared_ptr<BasePackage>> pending = m_mainPending.front();
        m_mainPending.pop_front();
        std::shared_ptr<BasePackage> step = pending.second;
        const Step result = packAndSend(step, m_mainFrames);
        if (result != Step::Sent)
            onResetToQueue(pending.first, pending.second, result == Step::NeedsKey);
        if (std::exchange(m_checkWanted, false))
            takeAndSend();
    }
    m_writing = false;
}

void SendOrderQueue::asynSend(qint32 order, std::shared_ptr<BasePackage> package)
{
    const Step result = packAndSend(package, m_frames);
    if (result != Step::Sent)
        Q_EMIT m_signalObject->resetToQueue(order, package, result == Step::NeedsKey);
}

SendOrderQueue::Step SendOrderQueue::packAndSend(std::shared_ptr<BasePackage> &package, BufferPool &frames)
{
    if (!m_sink || !package) {
        NF_LOG(QStringLiteral("sender or package is null"));
        return Step::HandBack;
    }
    if (package->isCancelled()) {
        NF_LOG(QStringLiteral("package is cancel"));
        return Step::HandBack;
    }
    if (package->isNeedAuth() && (!m_packer || !m_packer->isValid())) {
        NF_LOG(QStringLiteral("need auth"));
        return Step::NeedsKey;
    }
    QByteArray &frame = frames.acquire(0);
    if (!m_packer || !m_packer->pack(package, frame)) {
        NF_LOG(QStringLiteral("pack failed"));
        return Step::HandBack;
    }
    const qint64 taskId = package->taskId();
    package.reset();
    m_sink->send(taskId, frame);
    return Step::Sent;
}

bool SendOrderQueue::packsOnMainThread(const std::shared_ptr<BasePackage> &package) const
{
    return package && m_inlinePackBodyBytes >= 0 && bodySize(package) <= m_inlinePackBodyBytes;
}

void SendOrderQueue::landed(const std::shared_ptr<BasePackage> &package)
{
    const auto found = std::find(m_inFlight.begin(), m_inFlight.end(), package);
    if (found != m_inFlight.end())
        m_inFlight.erase(found);
}

void SendOrderQueue::landed(qint64 taskId)
{
    // Frames are written in the order they were handed over, so the oldest of the id.
    const auto found = std::find_if(m_inFlight.begin(), m_inFlight.end(),
                                    [taskId](const std::shared_ptr<BasePackage> &package) {
                                        return package->taskId() == taskId;
                                    });
    if (found != m_inFlight.end())
        m_inFlight.erase(found);
}

void SendOrderQueue::onResetToQueue(int order, std::shared_ptr<BasePackage> package, bool requestAuth)
{
    landed(package);
    reduceSendCount();
    if (requestAuth) {
        NF_LOG(QStringLiteral("request auth"));
        if (!pushpackageToFront(order, package)) {
            NF_LOG(QStringLiteral("order is no find orderIndex = %1").arg(order));
            if (package)
                drop(package->taskId());
        }
        suspendForAuth();
        return;
    }
    if (package)
        drop(package->taskId());
    innerCheck();
}

void SendOrderQueue::onSendTaskDataFinish(qlonglong taskId)
{
    landed(taskId);
    reduceSendCount();
    if (m_sendCount == 0)
        innerCheck();
}

void SendOrderQueue::onSendTaskDataFailed(qlonglong taskId)
{
    // The frame will not reach the peer; the channel tells its task. The next one may go.
    onSendTaskDataFinish(taskId);
}

void SendOrderQueue::reduceSendCount()
{
    if (m_sendCount - 1 < 0) {
        m_sendCount = 0;
        NF_LOG(QStringLiteral("reduce send count less than 0"));
        return;
    }
    --m_sendCount;
}

bool SendOrderQueue::pushpackageToFront(qint32 order, const std::shared_ptr<BasePackage> &package)
{
    const auto it = m_queue.find(order);
    if (it == m_queue.end())
        return false;
    it.value().prepend(package);
    account(order, package, 1);
    return true;
}

void SendOrderQueue::suspendForAuth()
{
    if (m_authState.exchange(AuthSuspended) != AuthSuspended)
        Q_EMIT suspend();
}

void SendOrderQueue::drop(qint64 taskId)
{
    if (!m_closed)
        Q_EMIT packageDropped(taskId);
}

} // namespace Nearfield
