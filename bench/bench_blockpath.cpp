// Throughput of whole file blocks through one connection's send and receive paths over
// loopback, beside a raw QTcpSocket carrying the same bytes in the same run.
//
// bench-blockpath [blocks] [rounds]

#include "nearfield/connection/AdaptDataPackage.h"
#include "nearfield/connection/BlockAdaptDataPackage.h"
#include "nearfield/connection/ClientSocket.h"
#include "nearfield/connection/NearfieldPackProcesser.h"
#include "nearfield/connection/NearfieldPackage.h"
#include "nearfield/connection/NearfieldProtocolAdapt.h"
#include "nearfield/connection/NearfieldUnPackProcesser.h"
#include "nearfield/connection/QtClientSocket.h"
#include "nearfield/connection/SendOrderQueue.h"
#include "nearfield/connection/ServerSocket.h"
#include "nearfield/connection/SocketReciveController.h"
#include "nearfield/connection/SocketSendController.h"
#include "nearfield/core/CodeTables_p.h"
#include "nearfield/core/MainThread_p.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldThread_p.h"
#include "nearfield/core/ThreadPoolManager_p.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QTcpServer>
#include <QTcpSocket>

#include <cstdio>
#include <functional>
#include <memory>

using namespace Nearfield;

namespace {

constexpr int BlockSize = 512000;
constexpr int TimeoutMs = 120000;

// Runs the calling thread's event loop until done() holds or the time is up. The signals that
// change what done() reads are delivered on this thread, so a plain blocking wait would keep them
// from arriving.
bool waitFor(const std::function<bool()> &done, int timeoutMs = TimeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    // Asked once more, so a condition met during the last pass counts even when the time has run
    // out.
    return done();
}

// Units of 1024 * 1024 bytes: 32,768,000 bytes in 0.1 s give 312.5. A time of zero or below gives
// 0 and avoids the division.
double megabytesPerSecond(qint64 bytes, qint64 nsecs)
{
    return nsecs > 0 ? double(bytes) / (1024.0 * 1024.0) / (double(nsecs) / 1e9) : 0.0;
}

// The same bytes as the blocks' frames over plain Qt sockets, with the same read buffer bound.
qint64 rawTransfer(qint64 totalBytes)
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return -1;
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    if (!waitFor([&] { return server.hasPendingConnections(); }, 5000))
        return -1;
    // The server is the parent of this socket. Declared after the server, the pointer is destroyed
    // first, and deleting a child takes it off its parent's list, so it is not deleted twice.
    std::unique_ptr<QTcpSocket> peer(server.nextPendingConnection());
    peer->setReadBufferSize(QtClientSocket::kReadBufferBytes);
    if (!waitFor([&] { return client.state() == QAbstractSocket::ConnectedState; }, 5000))
        return -1;

    qint64 received = 0;
    QByteArray chunk(int(QtClientSocket::kReadBufferBytes), Qt::Uninitialized);
    QObject::connect(peer.get(), &QTcpSocket::readyRead, [&] {
        for (;;) {
            const qint64 n = peer->read(chunk.data(), chunk.size());
            if (n <= 0)
                break;
            received += n;
        }
    });
    // One block handed over at a time, the next once the system has taken it, as the queue does.
    const QByteArray block(BlockSize, 'r');
    qint64 sent = 0;
    const auto writeNext = [&] {
        // bytesWritten also comes after only part of a block has gone out; the next block waits
        // until the buffer is empty.
        if (sent >= totalBytes || client.bytesToWrite() > 0)
            return;
        // The last piece is cut to what is left: 1,200,000 bytes go out as 512,000, 512,000 and
        // 176,000.
        const qint64 n = std::min<qint64>(block.size(), totalBytes - sent);
        sent += n;
        client.write(block.constData(), n);
    };
    QObject::connect(&client, &QTcpSocket::bytesWritten, writeNext);
    QElapsedTimer timer;
    timer.start();
    writeNext();
    // Ends on what the reader has received; bytes handed to write() may still be under way.
    if (!waitFor([&] { return received >= totalBytes; }))
        return -1;
    return timer.nsecsElapsed();
}

// Wraps one payload as the unencrypted stream block that both ways of pathTransfer send. Ids start
// at 1 there, so the first block sits at file offset 512,000.
std::shared_ptr<NearfieldPackage> blockPackage(qint64 taskId, const QByteArray &payload)
{
    auto block = std::make_shared<BlockAdaptDataPackage>();
    NearFileInfo info;
    info.ownerId = QStringLiteral("bench");
    info.fileId = QStringLiteral("file");
    info.fileOffset = taskId * BlockSize;
    block->setFileInfo(info);
    block->setTaskId(taskId);
    block->setAdaptType(AdaptType::StreamBlock);
    block->setPriority(SendPriority::Block);
    block->setData(payload);
    auto package = std::make_shared<NearfieldPackage>();
    package->setTaskId(taskId);
    package->setHeaderType(ProtocolType::Common);
    package->setEncrypted(false);
    package->setAdaptPackage(block);
    return package;
}

struct PathResult
{
    qint64 nsecs = -1;
    qint64 frameBytes = 0;
};

// Blocks cut out by the other end's receive controller. Through the channel's send order queue
// (one frame in flight), or packed ahead and handed to the send controller at once, as a sender
// whose system buffers run ahead of a slower reader.
PathResult pathTransfer(int blocks, bool viaQueue)
{
    PathResult result;
    // Receiver object for the lambdas below. It lives on this thread, so signals raised on another
    // thread are queued to this one and the counters are touched here only.
    std::unique_ptr<QObject> context = std::make_unique<QObject>();
    std::shared_ptr<ServerSocket> server = createServerSocket();
    if (!server->create() || !server->listen(QString(), 0))
        return result;
    std::shared_ptr<ClientSocket> accepted;
    QObject::connect(server.get(), &ServerSocket::sigNewClientConnect, context.get(),
                     [&accepted](std::shared_ptr<ClientSocket> client) { accepted = client; });
    std::shared_ptr<ClientSocket> outgoing = createClientSocket(ClientSocket::kTcp);
    if (!outgoing->init(QStringLiteral("127.0.0.1"), server->serverPort()))
        return result;
    outgoing->connectToHost();
    if (!waitFor([&] { return accepted && outgoing->isConnected(); }, 5000))
        return result;

    auto pool = std::make_shared<ThreadPoolManager>();
    pool->init(true, 0);
    std::shared_ptr<SocketSendController> sender = SocketSendController::create(outgoing);
    sender->init();
    std::shared_ptr<NearfieldThread> sendThread = NearfieldThread::create();
    std::shared_ptr<SendOrderQueue> queue = SendOrderQueue::create(sender, sendThread);
    TokenInfo token;
    token.secretKey = QStringLiteral("bench-key-000000");
    token.type = 1;
    token.expire = 86400000;
    queue->resume(token);

    std::shared_ptr<SocketReciveController> receiver = SocketReciveController::create(accepted);
    receiver->addProtocolAdapt(
        std::make_shared<NearfieldProtocolAdapt>(std::unique_ptr<UnPackProcesser>(new NearfieldUnPackProcesser)));
    receiver->init(pool);
    int arrived = 0;
    bool intact = true;
    QObject::connect(receiver.get(), &SocketReciveController::packageReady, context.get(),
                     [&](std::shared_ptr<BasePackage> package) {
                         auto near = std::dynamic_pointer_cast<NearfieldPackage>(package);
                         auto body = near ? std::dynamic_pointer_cast<BlockAdaptDataPackage>(near->getAdaptPackage())
                                          : nullptr;
                         // Ids run from 1 without gaps, so with one package counted the next must
                         // carry id 2; an id of 3 there means loss or reordering and spoils the
                         // whole run.
                         if (!body || body->getData().size() != BlockSize || near->taskId() != arrived + 1)
                             intact = false;
                         // A wrong package is counted too: the wait then ends at the full count,
                         // and intact turns the run into a failure without waiting for the time
                         // limit.
                         ++arrived;
                     });

    const QByteArray payload(BlockSize, 'p');
    QElapsedTimer timer;
    timer.start();
    if (viaQueue) {
        for (int i = 1; i <= blocks; ++i)
            queue->push(priorityToOrder(qint32(SendPriority::Block)), blockPackage(i, payload));
    } else {
        // All tasks go to one thread, because a run counts as intact only when the ids arrive in
        // rising order.
        std::shared_ptr<NearfieldThread> packThread = pool->getThread();
        for (int i = 1; i <= blocks; ++i) {
            // Captured by value: the task runs on another thread, while i moves on here. The
            // shared pointer keeps the sender alive as long as the task exists.
            packThread->postTask([sender, payload, i] {
                NearfieldPackProcesser packer;
                QByteArray frame;
                // A package that cannot be packed is not sent, so the count stays short and the
                // wait below runs out.
                if (packer.pack(blockPackage(i, payload), frame))
                    sender->send(i, frame);
            });
        }
    }
    const bool done = waitFor([&] { return arrived >= blocks; });
    const qint64 elapsed = timer.nsecsElapsed();
    if (done && intact)
        result.nsecs = elapsed;
    // Packs one frame just to learn its size, with what the packer adds to the payload. All
    // payloads have the same length, so this size times the block count stands for the whole run;
    // it stays 0 if packing fails.
    QByteArray frame;
    NearfieldPackProcesser packer;
    if (packer.pack(blockPackage(1, payload), frame))
        result.frameBytes = qint64(frame.size()) * blocks;

    // The receiver stops first. The queue goes before the sender and the thread it was created
    // with, the thread has ended before the sender is released, and the pool, which the receiver
    // was given, is released last.
    receiver->unInit();
    queue.reset();
    sender->unInit();
    sendThread->stop();
    sendThread->waitForEnd();
    receiver.reset();
    sender.reset();
    // The program never enters exec(), and processEvents() leaves deferred deletions waiting, so
    // they are carried out here, before the pool is released.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    pool->release();
    return result;
}

} // namespace

// Runs the three transfers of a round one after the other and stops with exit code 1 at the first
// failure. The closing figures come from the summed times.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // A bench measures the library, not the terminal: the library's info lines are off.
    QLoggingCategory::setFilterRules(QStringLiteral("meridel_nearfield.info=false\nmeridel_discover.info=false"));
    getMainThreadId();
    NearObjectManager::instance();
    // atoi gives 0 for text that is no number, which is raised to 1 like any value below it;
    // without an argument 64 blocks are sent.
    const int blocks = argc > 1 ? std::max(1, atoi(argv[1])) : 64;
    const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 3;

    std::printf("%d blocks of %d bytes, %d rounds\n", blocks, BlockSize, rounds);
    qint64 totalQueue = -1;
    qint64 totalStream = -1;
    qint64 totalRaw = -1;
    qint64 frameBytes = 0;
    // Every round counts, so a run that stalls now and then shows in the figure.
    const auto addUp = [](qint64 &total, qint64 value) { total = std::max<qint64>(total, 0) + value; };
    for (int round = 0; round < rounds; ++round) {
        const PathResult queued = pathTransfer(blocks, true);
        const PathResult streamed = pathTransfer(blocks, false);
        if (queued.nsecs < 0 || streamed.nsecs < 0) {
            std::fprintf(stderr, "block path failed in round %d\n", round + 1);
            return 1;
        }
        frameBytes = queued.frameBytes;
        const qint64 raw = rawTransfer(frameBytes);
        if (raw < 0) {
            std::fprintf(stderr, "raw transfer failed in round %d\n", round + 1);
            return 1;
        }
        std::printf("round %d: via queue %8.1f MB/s   streamed %8.1f MB/s   raw QTcpSocket %8.1f MB/s\n",
                    round + 1, megabytesPerSecond(frameBytes, queued.nsecs),
                    megabytesPerSecond(frameBytes, streamed.nsecs), megabytesPerSecond(frameBytes, raw));
        addUp(totalQueue, queued.nsecs);
        addUp(totalStream, streamed.nsecs);
        addUp(totalRaw, raw);
    }
    // All bytes over all time, not the mean of the round rates: 100 MiB in 1 s and again in 3 s
    // make 50 MB/s, while the mean of 100 and 33.3 would hide more of the slow round.
    const double queueRate = megabytesPerSecond(frameBytes * rounds, totalQueue);
    const double streamRate = megabytesPerSecond(frameBytes * rounds, totalStream);
    const double rawRate = megabytesPerSecond(frameBytes * rounds, totalRaw);
    std::printf("%lld frame bytes per run, over all %d rounds\n", static_cast<long long>(frameBytes), rounds);
    std::printf("block path via queue: %8.1f MB/s (%.1f ms in all)\n", queueRate, double(totalQueue) / 1e6);
    std::printf("block path streamed:  %8.1f MB/s (%.1f ms in all)\n", streamRate, double(totalStream) / 1e6);
    std::printf("raw QTcpSocket:       %8.1f MB/s (%.1f ms in all)\n", rawRate, double(totalRaw) / 1e6);
    // 1.0 means as fast as the raw socket, 0.5 half as fast; a raw rate of 0 gives 0.
    std::printf("ratio queue/raw:      %8.3f\n", rawRate > 0 ? queueRate / rawRate : 0.0);
    std::printf("ratio streamed/raw:   %8.3f\n", rawRate > 0 ? streamRate / rawRate : 0.0);
    return 0;
}
