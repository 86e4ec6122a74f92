#include "nearfield/connection/SocketReciveController.h"

#include "nearfield/connection/BasePackage.h"
#include "nearfield/connection/ClientSocket.h"
#include "nearfield/core/DeleteLater_p.h"
#include "nearfield/connection/IProtocolAdapt.h"
#include "nearfield/connection/ReceiveBuffer.h"
#include "nearfield/connection/ReciveState.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/core/NearfieldThread_p.h"
#include "nearfield/core/ThreadPoolManager_p.h"

#include <QMetaObject>
#include <QThread>

#include <algorithm>

namespace Nearfield {

std::shared_ptr<SocketReciveController> SocketReciveController::create(const std::shared_ptr<ClientSocket> &socket)
{
    qRegisterMetaType<std::shared_ptr<Nearfield::BasePackage>>();
    return makeDeleteLaterShared(new SocketReciveController(socket));
}

SocketReciveController::SocketReciveController(const std::shared_ptr<ClientSocket> &socket)
    : m_socket(socket)
{
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &SocketReciveController::onTimeup);
    connect(&m_stallTimer, &QTimer::timeout, this, &SocketReciveController::checkStall);
    m_clock.start();
}

SocketReciveController::~SocketReciveController()
{
    stopThread();
}

void SocketReciveController::addProtocolAdapt(const std::shared_ptr<IProtocolAdapt> &adapt)
{
    if (adapt && m_adapts.find(adapt) == m_adapts.end())
        m_adapts.emplace(adapt, true);
}

void SocketReciveController::init(const std::shared_ptr<ThreadPoolManager> &threadPool)
{
    if (!m_thread && threadPool) {
        m_threadPool = threadPool;
        m_thread = threadPool->getThread(WorkerRole::Receive);
    }
    if (!m_buffer)
        m_buffer = std::make_unique<ReceiveBuffer>();
    std::shared_ptr<ClientSocket> socket = m_socket.lock();
    if (!socket) {
        NF_LOG(QStringLiteral("socket is null"));
        return;
    }
    // Without a parse thread nothing would empty the buffer; the bytes stay in the socket
    // rather than be read into a buffer that only fills.
    if (!m_thread) {
        NF_LOG(QStringLiteral("parse thread is null"));
        return;
    }
    connect(socket.get(), &ClientSocket::readyRead, this, &SocketReciveController::onReadyRead,
            Qt::UniqueConnection);
    m_reading = true;
    // Looked at a few times per interval, so a stalled frame ends within a quarter more.
    m_stallTimer.start(std::max(1, m_stallIntervalMs / 4));
}

void SocketReciveController::setPausedFor(PauseReason reason, bool paused)
{
    const int before = m_pausedFor;
    m_pausedFor = paused ? (m_pausedFor | reason) : (m_pausedFor & ~reason);
    if (m_pausedFor == before)
        return;
    if (reason == PausedForDisk) {
        m_heldForDisk.store(paused);
        // What waited in the buffer raises no parse pass of its own.
        if (!paused && m_buffer && !m_buffer->isEmpty())
            runOrPostParse();
        Q_EMIT readingPausedForDisk(paused);
    }
    if (m_pausedFor != 0)
        return;
    // The peer was not read meanwhile: its partial frame's clock starts again.
    qint64 started = m_frameStartedAt.load();
    while (started >= 0 && !m_frameStartedAt.compare_exchange_weak(started, m_clock.elapsed())) {
    }
    // The bytes that waited in the socket raise no readyRead of their own.
    std::weak_ptr<SocketReciveController> weakSelf = weak_from_this();
    QMetaObject::invokeMethod(
        this,
        [weakSelf] {
            if (std::shared_ptr<SocketReciveController> self = weakSelf.lock())
                self->onReadyRead();
        },
        Qt::QueuedConnection);
}

void SocketReciveController::frameStarted()
{
    qint64 none = -1;
    m_frameStartedAt.compare_exchange_strong(none, m_clock.elapsed());
}

void SocketReciveController::frameEnded()
{
    m_frameStartedAt.store(-1);
}

void SocketReciveController::checkStall()
{
    const qint64 started = m_frameStartedAt.load();
    if (!m_reading || m_pausedFor != 0 || m_waitingFor.load() || started < 0)
        return;
    if (m_clock.elapsed() - started < m_stallIntervalMs)
        return;
    closeConnection(QStringLiteral("partial frame stalled"));
}

void SocketReciveController::unInit()
{
    m_reading = false;
    m_retryTimer.stop();
    m_stallTimer.stop();
    stopThread();
    std::shared_ptr<ClientSocket> socket = m_socket.lock();
    if (!socket) {
        NF_LOG(QStringLiteral("socket is null"));
        return;
    }
    socket->disconnect(this);
}

void SocketReciveController::stopThread()
{
    // Once: the worker may be shared, and a second drop would give back another holder's
    // place. The pointer stays, a parse pass on the worker still reads it; what it posts now
    // finds us gone or runs on a worker that stopped.
    if (!m_thread || m_threadGivenBack)
        return;
    m_threadGivenBack = true;
    ThreadPoolManager::giveBack(m_threadPool, m_thread);
}

void SocketReciveController::onReadyRead()
{
    std::shared_ptr<ClientSocket> socket = m_socket.lock();
    if (!socket) {
        NF_LOG(QStringLiteral("socket is null"));
        return;
    }
    if (!m_reading || m_pausedFor != 0 || !m_buffer || m_broken.load())
        return;
    // Raised before the free space is looked at: a pass that frees room after this sees it and
    // asks for another read, and room freed before it is seen here.
    m_bytesWaiting.store(true);
    if (m_buffer->isFull()) {
        startRetryTimer();
        return;
    }
    qint64 count = socket->bytesAvailable();
    if (count <= 0) {
        m_bytesWaiting.store(false);
        return;
    }
    const qint64 freeSpace = m_buffer->freeSpace();
    if (count > freeSpace) {
        startRetryTimer();
        if (freeSpace == 0) {
            NF_LOG(QStringLiteral("empty ready read"));
            return;
        }
        count = freeSpace;
    }
    const qint64 read = m_buffer->appendFrom(
        count, [&socket](char *destination, qint64 length) { return socket->readInto(destination, length); });
    if (socket->bytesAvailable() <= 0)
        m_bytesWaiting.store(false);
    if (read <= 0)
        return;
    runOrPostParse();
}

void SocketReciveController::onTimeup()
{
    if (m_retryTimer.isActive())
        m_retryTimer.stop();
    onReadyRead();
}

void SocketReciveController::startRetryTimer()
{
    if (!m_retryTimer.isActive())
        m_retryTimer.start(m_retryIntervalMs);
}

void SocketReciveController::postReadAgain()
{
    if (!m_bytesWaiting.load() || m_buffer->isFull() || m_readPosted.exchange(true))
        return;
    std::weak_ptr<SocketReciveController> weakSelf = weak_from_this();
    QMetaObject::invokeMethod(
        this,
        [weakSelf] {
            std::shared_ptr<SocketReciveController> self = weakSelf.lock();
            if (!self)
                return;
            self->m_readPosted.store(false);
            self->onReadyRead();
        },
        Qt::QueuedConnection);
}

void SocketReciveController::postParse()
{
    if (!m_thread)
        return;
    std::weak_ptr<SocketReciveController> weakSelf = weak_from_this();
    ++m_pendingPasses;
    m_thread->postTask([weakSelf] {
        if (std::shared_ptr<SocketReciveController> self = weakSelf.lock()) {
            // The next pass is counted before this one ends, so the main thread never sees
            // zero in between and starts one of its own beside it.
            if (self->parse())
                self->postParse();
            --self->m_pendingPasses;
        }
    });
}

void SocketReciveController::runOrPostParse()
{
    if (!m_thread)
        return;
    // After unInit what is left goes the old way: the worker finds us gone or stopped.
    if (m_threadGivenBack || m_pendingPasses.load() > 0 || m_buffer->size() > m_inlineParseBytes) {
        postParse();
        return;
    }
    ++m_pendingPasses;
    // Each pass cuts one frame or stops, and nothing is read meanwhile: bounded by the few bytes
    // buffered and by the packages allowed to wait.
    while (parse()) {
    }
    --m_pendingPasses;
}

void SocketReciveController::deliver(const std::shared_ptr<BasePackage> &package)
{
    // Cut where it was read: a handler may pause reading, close the channel or let go of it,
    // which must not happen under the read or the pass. One queue for the passes of both
    // threads keeps the packages in the order cut, and one posted call hands on all that a
    // burst cut, where a call each cost a wake-up of the main thread each.
    bool post = false;
    {
        const std::lock_guard<std::mutex> lock(m_deliverMutex);
        m_toDeliver.push_back(package);
        post = m_toDeliver.size() == 1;
    }
    if (post) {
        std::weak_ptr<SocketReciveController> weakSelf = weak_from_this();
        QMetaObject::invokeMethod(this, [weakSelf] { drainDelivered(weakSelf); }, Qt::QueuedConnection);
    }
    Q_EMIT packageCut(package);
}

void SocketReciveController::drainDelivered(const std::weak_ptr<SocketReciveController> &weakSelf)
{
    // A package cut while the last one is handed on may post a second call; it finds the queue
    // empty, or drains in order what this one has not reached yet.
    for (;;) {
        // Held one package at a time: a handler that lets go of the controller ends the rest.
        const std::shared_ptr<SocketReciveController> self = weakSelf.lock();
        if (!self)
            return;
        std::shared_ptr<BasePackage> package;
        {
            const std::lock_guard<std::mutex> lock(self->m_deliverMutex);
            if (self->m_toDeliver.empty())
                return;
            package = std::move(self->m_toDeliver.front());
            self->m_toDeliver.pop_front();
        }
        Q_EMIT self->packageReady(package);
    }
}

bool SocketReciveController::mustWait()
{
    if (m_broken.load() || m_waitingFor.load() || m_heldForDisk.load())
        return true;
    if (m_unhandled.load() < kMaxUnhandledPackages)
        return false;
    // Held until the main thread has caught up by half; asked again after raising the flag, so
    // a release that came in between is not missed.
    m_heldForBacklog.store(true);
    if (m_unhandled.load() > Counts::UnhandledPackagesLow)
        return true;
    return !m_heldForBacklog.exchange(false);
}

bool SocketReciveController::parse()
{
    if (mustWait())
        return false;
    for (;;) {
        if (!m_state)
            switchState(Matching);
        if (!m_state || !m_state->run(this, m_buffer.get()))
            break;
    }
    if (m_broken.load())
        return false;
    postReadAgain();
    // While packages wait to be handled, their release asks for the next pass.
    return !m_buffer->isEmpty() && !m_state && !mustWait();
}

void SocketReciveController::packageHandled(const BasePackage *package)
{
    if (!package)
        return;
    int before = m_unhandled.load();
    while (before > 0 && !m_unhandled.compare_exchange_weak(before, before - 1)) {
    }
    const BasePackage *expected = package;
    const bool released = m_waitingFor.compare_exchange_strong(expected, nullptr);
    const bool caughtUp = before - 1 <= Counts::UnhandledPackagesLow && m_heldForBacklog.exchange(false);
    if (released || caughtUp)
        runOrPostParse();
}

bool SocketReciveController::hasInputWaiting() const
{
    if (m_pausedFor != 0 || m_pendingPasses.load() > 0 || m_unhandled.load() > 0 || m_bytesWaiting.load())
        return true;
    const std::shared_ptr<ClientSocket> socket = m_socket.lock();
    return socket && socket->bytesAvailable() > 0;
}

void SocketReciveController::switchState(int number)
{
    if (number < Matching || number > PackData) {
        m_state.reset();
        return;
    }
    std::shared_ptr<ReciveState> &state = m_stateCache[number];
    if (!state) {
        switch (number) {
        case Matching:
            state = std::make_shared<MatchingState>();
            break;
        case CalSize:
            state = std::make_shared<CalSizeState>();
            break;
        case GetData:
            state = std::make_shared<GetDataState>();
            break;
        case PackData:
            state = std::make_shared<PackDataState>();
            break;
        }
    }
    m_state = state;
}

void SocketReciveController::resetCandidates()
{
    for (auto &entry : m_adapts)
        entry.second = true;
}

void SocketReciveController::protocolError()
{
    m_broken.store(true);
    m_buffer->clear();
    m_currentAdapt.reset();
    m_frameSize = 0;
    frameEnded();
    resetCandidates();
    switchState(NoState);
    QMetaObject::invokeMethod(this, [this] { closeForProtocolError(); }, Qt::QueuedConnection);
}

void SocketReciveController::closeForProtocolError()
{
    closeConnection(QStringLiteral("protocol error"));
}

void SocketReciveController::closeConnection(const QString &reason)
{
    m_reading = false;
    m_retryTimer.stop();
    m_stallTimer.stop();
    std::shared_ptr<ClientSocket> socket = m_socket.lock();
    if (!socket) {
        NF_LOG(QStringLiteral("socket is null"));
        return;
    }
    NF_LOG(QStringLiteral("%1, close %2:%3").arg(reason, socket->peerAddress()).arg(socket->peerPort()));
    socket->disconnect(this);
    socket->abort();
}

} // namespace Nearfield
