#pragma once

#include "nearfield/core/TransferSizes_p.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace Nearfield {

class BasePackage;
class ClientSocket;
class IProtocolAdapt;
class NearfieldThread;
class ReceiveBuffer;
class ReciveState;
class ThreadPoolManager;

// Moves a connection's bytes from the socket into its receive buffer on the main thread and
// cuts them into packages: a few small frames right there, everything else on a parse thread of
// its own. One pass runs at a time, and packages come out in the order of their frames.
class SocketReciveController : public QObject, public std::enable_shared_from_this<SocketReciveController>
{
    Q_OBJECT
public:
    static constexpr int kRetryIntervalMs = Deadlines::ReadRetryMs;
    // A frame whose first bytes arrived this long ago and that is still not whole while we
    // read ends the connection; idle connections between frames are fine.
    static constexpr int kStallIntervalMs = Deadlines::WatchdogMs;
    // Packages cut but not yet handled on the main thread; beyond it the cutting waits until
    // they are down to the low mark.
    static constexpr int kMaxUnhandledPackages = Counts::UnhandledPackagesHigh;

    // The state numbers of the machine; any other number is no state.
    enum StateNumber {
        NoState = 0,
        Matching = 1,
        CalSize = 2,
        GetData = 3,
        PackData = 4,
    };

    // A parse pass holds the controller while it runs and may hold the last reference: the
    // last release therefore deletes it through its own thread's event loop.
    static std::shared_ptr<SocketReciveController> create(const std::shared_ptr<ClientSocket> &socket);

    ~SocketReciveController() override;

    // Before init; an adapter already registered is not added twice.
    void addProtocolAdapt(const std::shared_ptr<IProtocolAdapt> &adapt);
    void init(const std::shared_ptr<ThreadPoolManager> &threadPool);
    // Stops reading and ends the parse thread; passes still queued are dropped.
    void unInit();
    // Main thread, once for each package from packageReady when it has been handled: when the
    // frames behind it were held for it, or too many packages were waiting, parsing goes on.
    void packageHandled(const BasePackage *package);

    // How long a full buffer waits before the socket is read again.
    void setRetryIntervalMs(int intervalMs) { m_retryIntervalMs = intervalMs; }
    int retryIntervalMs() const { return m_retryIntervalMs; }
    // A seam for tests; set before init.
    void setStallIntervalMs(int intervalMs) { m_stallIntervalMs = intervalMs; }
    // Main thread: what the buffer may hold at most for a pass to run where the bytes were
    // read; 0 sends every pass to the parse thread.
    void setInlineParseBytes(qint64 bytes) { m_inlineParseBytes = bytes; }

    // Main thread. While paused nothing more is read from the socket, so the peer's sends stall
    // in TCP; the stall watchdog does not count the paused time against the peer. The send
    // queue pauses for its waiting bytes, the block writer for the blocks waiting for the disk;
    // reading goes on once neither does.
    void setReadingPaused(bool paused) { setPausedFor(PausedForQueue, paused); }
    // While paused for the disk, bytes already read are not cut either, so the blocks held stay
    // bounded; the peer is not at fault meanwhile.
    void setReadingPausedForDisk(bool paused) { setPausedFor(PausedForDisk, paused); }
    bool isReadingPaused() const { return m_pausedFor != 0; }
    bool isReadingPausedForDisk() const { return (m_pausedFor & PausedForDisk) != 0; }
    // Whether a parse pass is queued or running; for harnesses that wait until the bytes read
    // so far have been cut.
    bool hasPendingParse() const { return m_pendingPasses.load() > 0; }
    // Main thread: input of the connection is still on its way to the handlers (in the socket,
    // being cut, cut and not yet handled), or reading is paused on our side.
    bool hasInputWaiting() const;

Q_SIGNALS:
    // Main thread, from its event loop, in the order cut; never from inside a read or a pass.
    void packageReady(std::shared_ptr<Nearfield::BasePackage> package);
    // The thread of the pass, inside it, as soon as a package is cut (a seam for tests that
    // hold a pass there).
    void packageCut(std::shared_ptr<Nearfield::BasePackage> package);
    // Main thread: reading stopped (true) or went on (false) for the disk.
    void readingPausedForDisk(bool paused);

public Q_SLOTS:
    void onReadyRead();
    void onTimeup();

private:
    friend class MatchingState;
    friend class CalSizeState;
    friend class GetDataState;
    friend class PackDataState;

    enum PauseReason { PausedForQueue = 0x1, PausedForDisk = 0x2 };

    explicit SocketReciveController(const std::shared_ptr<ClientSocket> &socket);

    void setPausedFor(PauseReason reason, bool paused);

    void startRetryTimer();
    // The thread of the pass: it made room while bytes wait in the socket; read them on the main
    // thread now rather than on the retry timer. At most one such read is pending.
    void postReadAgain();
    void postParse();
    // Main thread: the next pass, run here when the buffer holds little and no pass is queued or
    // running on the parse thread, posted there otherwise.
    void runOrPostParse();
    // The thread of the pass: the stream is broken, or cut packages wait for the main thread.
    bool mustWait();
    // One pass; true when it cut a package and another pass should follow.
    bool parse();
    // The thread of the pass: hands a package on without calling its handlers from the pass.
    void deliver(const std::shared_ptr<BasePackage> &package);
    // Main thread: hands on the packages cut, oldest first.
    static void drainDelivered(const std::weak_ptr<SocketReciveController> &weakSelf);
    void switchState(int number);
    void resetCandidates();
    // The thread of the pass: the frame at the front can never be received.
    void protocolError();
    // Main thread: drops the connection, so its owner sees the ordinary disconnect.
    void closeForProtocolError();
    void stopThread();
    // The thread of the pass: a frame's first bytes are in, or a frame was cut.
    void frameStarted();
    void frameEnded();
    // Main thread.
    void checkStall();
    void closeConnection(const QString &reason);

    std::weak_ptr<ClientSocket> m_socket;
    std::shared_ptr<IProtocolAdapt> m_currentAdapt;
    std::unique_ptr<ReceiveBuffer> m_buffer;
    std::map<std::shared_ptr<IProtocolAdapt>, bool> m_adapts;
    // Set by init and kept until destruction: the parse thread reads it to post the next pass.
    std::shared_ptr<NearfieldThread> m_thread;
    std::weak_ptr<ThreadPoolManager> m_threadPool;
    bool m_threadGivenBack = false;
    std::shared_ptr<ReciveState> m_state;
    std::map<int, std::shared_ptr<ReciveState>> m_stateCache;
    qint64 m_frameSize = 0;
    QTimer m_retryTimer;
    int m_retryIntervalMs = kRetryIntervalMs;
    bool m_reading = false;
    int m_pausedFor = 0;
    QTimer m_stallTimer;
    int m_stallIntervalMs = kStallIntervalMs;
    qint64 m_inlineParseBytes = Sizes::InlineParseBytes;
    QElapsedTimer m_clock;
    // When the partial frame at the front began, on m_clock; -1 with none.
    std::atomic<qint64> m_frameStartedAt{-1};
    // Passes queued or running, on either thread: a pass runs on the main thread only at zero,
    // and the parse thread's last change of it orders its pass before the main thread's.
    std::atomic<int> m_pendingPasses{0};
    std::atomic<int> m_unhandled{0};
    // Cut and not yet handed on, by passes on either thread; at most what m_unhandled lets by.
    std::mutex m_deliverMutex;
    std::deque<std::shared_ptr<BasePackage>> m_toDeliver;
    // Set while parsing waits for the main thread to handle the packages already cut.
    std::atomic_bool m_heldForBacklog{false};
    // Set by the main thread while the blocks cut wait for the disk.
    std::atomic_bool m_heldForDisk{false};
    // Set by the main thread while the socket may hold bytes the buffer had no room for.
    std::atomic_bool m_bytesWaiting{false};
    std::atomic_bool m_readPosted{false};
    // Set by a pass when the stream is beyond repair; nothing more is read or cut.
    std::atomic_bool m_broken{false};
    // The package whose handling the next frames wait for (the adapter said so); only
    // compared, never dereferenced. Set by a pass, cleared on the main thread.
    std::atomic<const BasePackage *> m_waitingFor{nullptr};
};

} // namespace Nearfield
