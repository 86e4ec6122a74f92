#include "nearfield/connection/AdaptDataPackage.h"
#include "nearfield/connection/AdaptPackageFactory.h"
#include "nearfield/connection/IProtocolAdapt.h"
#include "nearfield/connection/NearfieldPackProcesser.h"
#include "nearfield/connection/NearfieldPackage.h"
#include "nearfield/connection/NearfieldProtocolAdapt.h"
#include "nearfield/connection/NearfieldUnPackProcesser.h"
#include "nearfield/connection/ReceiveBuffer.h"
#include "nearfield/connection/SocketReciveController.h"
#include "nearfield/connection/UnPackProcesser.h"
#include "nearfield/core/MainThread_p.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/ThreadPoolManager_p.h"

#include "LoopbackPair.h"

#include "PlainFrames.h"

#include <QDataStream>
#include <QDir>
#include <QRandomGenerator>
#include <QSemaphore>
#include <QSet>
#include <QThread>
#include <QUuid>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>

using namespace Nearfield;

namespace {

QByteArray header(qint32 bodyLength, quint16 headerLength = PackageHeaderLength, qint64 taskId = 7)
{
    QByteArray out;
    QDataStream stream(&out, QIODevice::WriteOnly);
    stream << PackageMagic << PackageHeaderVersion << headerLength << bodyLength << taskId
           << qint8(ProtocolType::Common) << PlainMarker;
    return out;
}

QByteArray payloadOf(const std::shared_ptr<NearfieldPackage> &package)
{
    auto body = std::dynamic_pointer_cast<AdaptDataPackage>(package ? package->getAdaptPackage() : nullptr);
    return body ? body->getData() : QByteArray();
}

// The process's threads by kernel id; other tests' workers may still be ending, so tests
// follow the ids they started rather than a count.
QSet<QString> threadIds()
{
    const QStringList ids = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    return QSet<QString>(ids.begin(), ids.end());
}

// Reads plain frames; can be made to hold inside unPack until the test lets it go, and
// remembers where each frame was cut.
class GatedUnPacker : public UnPackProcesser
{
public:
    bool unPack(const QByteArray &input, const std::shared_ptr<BasePackage> &package) override
    {
        if (hold.load() && input.size() >= holdFrom.load()) {
            entered.release();
            gate.acquire();
        }
        inputSizes.append(input.size());
        cutOnMainThread.append(QThread::currentThread() == QCoreApplication::instance()->thread());
        return unpackPlainFrame(input, package);
    }

    std::atomic_bool hold{false};
    // Only frames of at least this many bytes are held.
    std::atomic<int> holdFrom{0};
    QSemaphore entered;
    QSemaphore gate;
    // Parse thread only while it runs; read by the test once the packages are in.
    QList<int> inputSizes;
    QList<bool> cutOnMainThread;
};

// The protocol's adapter, remembering which buffer it was shown so tests can look into it.
class RecordingAdapt : public IProtocolAdapt
{
public:
    explicit RecordingAdapt(UnPackProcesser *unpacker)
        : inner(std::unique_ptr<UnPackProcesser>(unpacker))
    {
    }
    int findMagic(ReceiveBuffer *buffer, qint64 &offset) override
    {
        seen.store(buffer);
        return inner.findMagic(buffer, offset);
    }
    qint64 packageSize(ReceiveBuffer *buffer) override { return inner.packageSize(buffer); }
    std::shared_ptr<BasePackage> unpack(ReceiveBuffer *buffer) override { return inner.unpack(buffer); }
    QString name() const override { return inner.name(); }
    bool mustBeHandledFirst(const BasePackage &package) const override { return inner.mustBeHandledFirst(package); }

    NearfieldProtocolAdapt inner;
    std::atomic<ReceiveBuffer *> seen{nullptr};
};

// One receive controller on the accepted end of a loopback pair; the outgoing end is the peer.
struct Receiver
{
    bool open(int retryIntervalMs = SocketReciveController::kRetryIntervalMs,
              int stallIntervalMs = SocketReciveController::kStallIntervalMs)
    {
        return pair.open() && start(retryIntervalMs, stallIntervalMs);
    }

    // The controller on the open pair.
    bool start(int retryIntervalMs = SocketReciveController::kRetryIntervalMs,
               int stallIntervalMs = SocketReciveController::kStallIntervalMs)
    {
        pool->init(true, 0);
        const QSet<QString> before = threadIds();
        if (protocolUnpacker) {
            adapt = std::make_shared<RecordingAdapt>(protocolUnpacker);
        } else {
            unpacker = new GatedUnPacker;
            adapt = std::make_shared<RecordingAdapt>(unpacker);
        }
        controller = SocketReciveController::create(pair.accepted);
        controller->setRetryIntervalMs(retryIntervalMs);
        controller->setStallIntervalMs(stallIntervalMs);
        controller->addProtocolAdapt(adapt);
        controller->init(pool);
        startedThreads = threadIds() - before;
        QObject::connect(controller.get(), &SocketReciveController::packageReady, pair.context.get(),
                         [this](std::shared_ptr<BasePackage> package) {
                             packages.append(std::dynamic_pointer_cast<NearfieldPackage>(package));
                             // As the channel does; authentication answers are let go by the tests.
                             if (!autoHandle)
                                 unhandled.append(package);
                             else if (controller && packages.last()->getHeaderType() != ProtocolType::Auth)
                                 controller->packageHandled(package.get());
                             if (onPackage)
                                 onPackage();
                         });
        QObject::connect(pair.accepted.get(), &ClientSocket::sigConnectStateChange, pair.context.get(),
                         [this](ConnectSocketState state) { ourStates.append(state); });
        QObject::connect(pair.outgoing.get(), &ClientSocket::sigDisConnected, pair.context.get(),
                         [this] { peerDisconnected = true; });
        return true;
    }

    // Holds the unpacker on the parse thread: every pass goes there, since one held where the
    // bytes are read would hold the test itself.
    void holdParsing()
    {
        controller->setInlineParseBytes(0);
        unpacker->hold.store(true);
    }

    // The buffer the controller parses, once a pass has run.
    ReceiveBuffer *buffer() const { return adapt ? adapt->seen.load() : nullptr; }
    qint64 buffered() const { return buffer() ? buffer()->size() : -1; }
    bool startedThreadsGone() const { return !threadIds().intersects(startedThreads); }

    void peerSends(const QByteArray &bytes) { QCOMPARE(pair.outgoing->write(bytes), qint64(bytes.size())); }

    ~Receiver()
    {
        if (unpacker)
            unpacker->gate.release(100);
        if (controller)
            controller->unInit();
        controller.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        pool->release();
    }

    LoopbackPair pair;
    std::shared_ptr<ThreadPoolManager> pool = std::make_shared<ThreadPoolManager>();
    GatedUnPacker *unpacker = nullptr;
    // Set before open for the protocol's own unpacker (the adapter owns it) instead of the
    // gated plain one.
    NearfieldUnPackProcesser *protocolUnpacker = nullptr;
    std::shared_ptr<RecordingAdapt> adapt;
    std::shared_ptr<SocketReciveController> controller;
    QList<std::shared_ptr<NearfieldPackage>> packages;
    // Cleared for tests that let the packages go themselves, from unhandled.
    bool autoHandle = true;
    QList<std::shared_ptr<BasePackage>> unhandled;
    // What a handler does besides, after the package was handled.
    std::function<void()> onPackage;
    QList<int> ourStates;
    bool peerDisconnected = false;
    // Threads that appeared while the controller started: its parse thread.
    QSet<QString> startedThreads;
};

} // namespace

class tst_SocketReciveController : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();

    void packageInThreeReads();
    void twoPackagesInOneRead();
    void garbageBeforePackage();
    void bufferWithoutMagicDropped();
    void magicSplitAfterStrayBytes_data();
    void magicSplitAfterStrayBytes();
    void strayBytesCostLikeCleanFrames();
    void fullBufferReadAgainAfterRetry_data();
    void fullBufferReadAgainAfterRetry();
    void manyFramesAcrossRingWraps();
    void blockInReadsAtEveryBoundary_data();
    void blockInReadsAtEveryBoundary();
    void noReadingAfterUnInit();
    void unreceivableFrameClosesConnection_data();
    void unreceivableFrameClosesConnection();
    void pausesForQueueAndDiskAreApart_data();
    void pausesForQueueAndDiskAreApart();
    void pausedForDiskCutsNoMore();
    void pingCutFromPeek();
    void stalledPartialFrameCloses_data();
    void stalledPartialFrameCloses();
    void pausedReadingLeavesBytesInSocket();
    void framesBehindAuthWaitUntilItIsHandled();
    void framesKeepOrderWhereverCut_data();
    void framesKeepOrderWhereverCut();
    void authCutBehindBlockHoldsTheNext();
    void smallFrameFloodHeldAtTheCap();
    void handlerEndsOrPausesTheReceiver_data();
    void handlerEndsOrPausesTheReceiver();
    void noThreadLeft_data();
    void noThreadLeft();
    void lastReferenceOnParseThread();
    void noParseThread();
};

void tst_SocketReciveController::initTestCase()
{
    getMainThreadId();
    QVERIFY(NearObjectManager::instance());
}

void tst_SocketReciveController::packageInThreeReads()
{
    Receiver receiver;
    QVERIFY(receiver.open());
    const QByteArray frame = messageFrame(41, QByteArrayLiteral("three reads"));

    receiver.peerSends(frame.left(7));
    QTRY_COMPARE(receiver.buffered(), qint64(7));
    receiver.peerSends(frame.mid(7, 7));
    QTRY_COMPARE(receiver.buffered(), qint64(14));
    QTest::qWait(50);
    QVERIFY(receiver.packages.isEmpty());

    receiver.peerSends(frame.mid(14));
    QTRY_COMPARE(receiver.packages.size(), 1);
    QCOMPARE(receiver.packages.first()->taskId(), qint64(41));
    QCOMPARE(payloadOf(receiver.packages.first()), QByteArrayLiteral("three reads"));
    QTRY_COMPARE(receiver.buffered(), qint64(0));
    QTest::qWait(50);
    QCOMPARE(receiver.packages.size(), 1);
}

void tst_SocketReciveController::twoPackagesInOneRead()
{
    Receiver receiver;
    QVERIFY(receiver.open());
    receiver.peerSends(messageFrame(1, QByteArrayLiteral("first")) + messageFrame(2, QByteArrayLiteral("second")));

    QTRY_COMPARE(receiver.packages.size(), 2);
    QCOMPARE(receiver.packages.at(0)->taskId(), qint64(1));
    QCOMPARE(payloadOf(receiver.packages.at(0)), QByteArrayLiteral("first"));
    QCOMPARE(receiver.packages.at(1)->taskId(), qint64(2));
    QCOMPARE(payloadOf(receiver.packages.at(1)), QByteArrayLiteral("second"));
}

void tst_SocketReciveController::garbageBeforePackage()
{
    Receiver receiver;
    QVERIFY(receiver.open());
    receiver.peerSends(QByteArray(10, '\x5b') + messageFrame(3, QByteArrayLiteral("after garbage")));

    QTRY_COMPARE(receiver.packages.size(), 1);
    QCOMPARE(receiver.packages.first()->taskId(), qint64(3));
    QCOMPARE(payloadOf(receiver.packages.first()), QByteArrayLiteral("after garbage"));
    QTRY_COMPARE(receiver.buffered(), qint64(0));
}

void tst_SocketReciveController::bufferWithoutMagicDropped()
{
    Receiver receiver;
    QVERIFY(receiver.open());
    receiver.peerSends(QByteArray(1000, '\x79'));
    QTRY_VERIFY(receiver.buffer());
    // Only what could still begin a magic is kept.
    QTRY_COMPARE(receiver.buffered(), qint64(3));
    QVERIFY(receiver.packages.isEmpty());

    receiver.peerSends(messageFrame(4, QByteArrayLiteral("found later")));
    QTRY_COMPARE(receiver.packages.size(), 1);
    QCOMPARE(payloadOf(receiver.packages.first()), QByteArrayLiteral("found later"));
}

void tst_SocketReciveController::magicSplitAfterStrayBytes_data()
{
    QTest::addColumn<int>("magicBytesFirst");
    QTest::newRow("one magic byte first") << 1;
    QTest::newRow("two") << 2;
    QTest::newRow("three") << 3;
}

void tst_SocketReciveController::magicSplitAfterStrayBytes()
{
    // Regression: with no whole magic buffered the buffer was emptied, partial magic and all,
    // and the frame behind it was lost.
    QFETCH(int, magicBytesFirst);
    Receiver receiver;
    QVERIFY(receiver.open());
    const QByteArray frame = messageFrame(15, QByteArrayLiteral("split magic"));
    receiver.peerSends(QByteArray(40, 'g') + frame.left(magicBytesFirst));
    QTRY_COMPARE(receiver.buffered(), qint64(3));
    receiver.peerSends(frame.mid(magicBytesFirst));

    QTRY_COMPARE(receiver.packages.size(), 1);
    QCOMPARE(payloadOf(receiver.packages.first()), QByteArrayLiteral("split magic"));
}

void tst_SocketReciveController::strayBytesCostLikeCleanFrames()
{
    // A stray byte before every frame used to copy the whole buffer for each frame's search:
    // the cost grew with the square of what was buffered. Both streams hold 1 MiB of the
    // smallest frames and are timed in the same run.
    const QByteArray frame = pingFrame(16);
    const int frames = int(ReceiveBufferSize / (frame.size() + 1));
    qint64 elapsed[2] = {0, 0};
    for (int stray = 0; stray < 2; ++stray) {
        Receiver receiver;
        QVERIFY(receiver.open(5));
        const QByteArray unit = stray ? QByteArray(1, '\x01') + frame : frame;
        QByteArray stream;
        stream.reserve(unit.size() * frames);
        for (int i = 0; i < frames; ++i)
            stream += unit;
        // Everything waits in the socket, so the buffer fills at once and is cut from full.
        receiver.holdParsing();
        receiver.peerSends(stream);
        QTRY_VERIFY(receiver.unpacker->entered.available() > 0);
        QTRY_VERIFY_WITH_TIMEOUT(receiver.buffer()->isFull() || receiver.pair.accepted->bytesAvailable() == 0, 5000);
        QElapsedTimer timer;
        timer.start();
        receiver.unpacker->hold.store(false);
        receiver.unpacker->gate.release();
        // Run as an event loop does, without the pauses of a test's waiting.
        while (receiver.packages.size() < frames && timer.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        QCOMPARE(receiver.packages.size(), frames);
        elapsed[stray] = timer.elapsed();
    }
    qInfo("clean frames %lld ms, a stray byte before each %lld ms", elapsed[0], elapsed[1]);
    // A copy of the whole buffer per frame costs many times this; the slack is for a loaded machine.
    QVERIFY2(elapsed[1] <= 3 * elapsed[0] + 500, "stray bytes cost far more than clean frames");
}

void tst_SocketReciveController::fullBufferReadAgainAfterRetry_data()
{
    QTest::addColumn<int>("retryIntervalMs");
    QTest::newRow("retry after 20 ms") << 20;
    // The pass that cuts the large frame makes room: the ping is read then, not a minute later.
    QTest::newRow("room made, retry far off") << 60000;
}

void tst_SocketReciveController::fullBufferReadAgainAfterRetry()
{
    // A full buffer must not strand the bytes the socket still holds: no readyRead comes for them.
    QFETCH(int, retryIntervalMs);
    Receiver receiver;
    QVERIFY(receiver.open(retryIntervalMs));
    const QByteArray largest = messageFrame(5, QByteArray(int(ReceiveBufferSize - PackageHeaderLength - AdaptBodyHeaderSize), 'x'));
    QCOMPARE(qint64(largest.size()), ReceiveBufferSize);
    const QByteArray ping = pingFrame(6);

    receiver.holdParsing();
    receiver.peerSends(largest + ping);
    QTRY_VERIFY(receiver.unpacker->entered.available() > 0);
    // Everything has arrived: a full buffer here, the ping's bytes still in the socket.
    QTRY_COMPARE(receiver.pair.accepted->bytesAvailable(), qint64(ping.size()));
    QVERIFY(receiver.buffer()->isFull());

    receiver.unpacker->hold.store(false);
    receiver.unpacker->gate.release();
    QTRY_VERIFY(!receiver.packages.isEmpty());
    QCOMPARE(payloadOf(receiver.packages.first()).size(), int(largest.size() - PackageHeaderLength - AdaptBodyHeaderSize));
    QTRY_COMPARE_WITH_TIMEOUT(receiver.packages.size(), 2, 5000);
    QCOMPARE(receiver.packages.at(1)->getHeaderType(), ProtocolType::Ping);
    QCOMPARE(receiver.pair.accepted->bytesAvailable(), qint64(0));
}

void tst_SocketReciveController::manyFramesAcrossRingWraps()
{
    // Frames of every size in writes of every size, several buffers' worth: each frame that
    // straddles the ring's end or a read must come out whole and in order.
    Receiver receiver;
    QVERIFY(receiver.open(5));
    QRandomGenerator rng(0x77aa);
    QByteArray stream;
    QList<QByteArray> payloads;
    while (stream.size() < 4 * int(ReceiveBufferSize)) {
        const int size = rng.bounded(4) == 0 ? rng.bounded(300000) : rng.bounded(64);
        QByteArray payload(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i)
            payload[i] = char(payloads.size() + i);
        stream += payloads.size() % 5 == 4 ? pingFrame(payloads.size()) : messageFrame(payloads.size(), payload);
        payloads.append(payloads.size() % 5 == 4 ? QByteArray() : payload);
    }
    for (int at = 0; at < stream.size();) {
        const int piece = 1 + rng.bounded(rng.bounded(2) ? 100 : 400000);
        receiver.peerSends(stream.mid(at, piece));
        at += piece;
        QCoreApplication::processEvents();
    }
    QTRY_COMPARE_WITH_TIMEOUT(receiver.packages.size(), payloads.size(), 20000);
    for (int i = 0; i < payloads.size(); ++i) {
        QCOMPARE(receiver.packages.at(i)->taskId(), qint64(i));
        QCOMPARE(payloadOf(receiver.packages.at(i)), payloads.at(i));
    }
}

void tst_SocketReciveController::blockInReadsAtEveryBoundary_data()
{
    QTest::addColumn<int>("codecId");
    QTest::addColumn<bool>("encrypted");
    QTest::newRow("clear") << int(CodecAesEcb) << false;
    QTest::newRow("aes") << int(CodecAesEcb) << true;
    QTest::newRow("rc4") << int(CodecRc4) << true;
}

void tst_SocketReciveController::blockInReadsAtEveryBoundary()
{
    // A block's payload is read once, from the whole frame in the buffer into the buffer it is
    // written from. Its frame cut into reads around every boundary (magic, frame header, body
    // header, payload, padding), with reading paused for the disk in the middle of the payload,
    // must come out as one package with the payload as sent, and only once it is whole.
    QFETCH(int, codecId);
    QFETCH(bool, encrypted);
    TokenInfo token;
    // Drawn per run, as a token service hands keys out.
    token.secretKey = QUuid::createUuid().toString(QUuid::Id128).left(16);
    token.type = codecId;
    token.expire = 86400000;
    NearfieldPackProcesser packer;
    QVERIFY(packer.setKey(token));
    Receiver receiver;
    receiver.protocolUnpacker = new NearfieldUnPackProcesser;
    receiver.protocolUnpacker->setKey(token);
    QVERIFY(receiver.open());

    QByteArray payload(512000, Qt::Uninitialized);
    for (int i = 0; i < payload.size(); ++i)
        payload[i] = char(i * 7 + i / 251);
    auto package = std::make_shared<NearfieldPackage>();
    package->setHeaderType(ProtocolType::Common);
    package->setTaskId(61);
    package->setEncrypted(encrypted);
    package->setAdaptPackage(makeBody(AdaptType::StreamBlock, payload, true));
    QByteArray frame;
    QVERIFY(packer.pack(package, frame));
    const int size = frame.size();
    const int pausedAt = size / 2;
    const QList<int> cuts = {1, 3, 4, 20, 21, 22, 28, 52, 53, 54, 1000, pausedAt, size - 17, size - 16, size - 1};
    int sent = 0;
    for (const int cut : cuts) {
        receiver.peerSends(frame.mid(sent, cut - sent));
        sent = cut;
        if (cut == pausedAt) {
            QTRY_COMPARE(receiver.buffered(), qint64(sent));
            receiver.controller->setReadingPausedForDisk(true);
            continue;
        }
        if (receiver.controller->isReadingPaused()) {
            QTRY_COMPARE(receiver.pair.accepted->bytesAvailable(), qint64(sent - pausedAt));
            QCOMPARE(receiver.buffered(), qint64(pausedAt));
            receiver.controller->setReadingPausedForDisk(false);
        }
        QTRY_COMPARE(receiver.buffered(), qint64(sent));
        QVERIFY(receiver.packages.isEmpty());
    }
    receiver.peerSends(frame.mid(sent));
    QTRY_COMPARE(receiver.packages.size(), 1);
    QCOMPARE(receiver.packages.first()->taskId(), qint64(61));
    QCOMPARE(receiver.packages.first()->isEncrypted(), encrypted);
    QVERIFY(payloadOf(receiver.packages.first()) == payload);
    QTRY_COMPARE(receiver.buffered(), qint64(0));
}

void tst_SocketReciveController::noReadingAfterUnInit()
{
    Receiver receiver;
    QVERIFY(receiver.open(10));
    const QByteArray frame = messageFrame(8, QByteArrayLiteral("before"));
    receiver.peerSends(frame);
    QTRY_COMPARE(receiver.packages.size(), 1);

    receiver.controller->unInit();
    const QByteArray later = messageFrame(9, QByteArrayLiteral("after"));
    receiver.peerSends(later);
    QTRY_COMPARE(receiver.pair.accepted->bytesAvailable(), qint64(later.size()));
    QTest::qWait(100);
    QCOMPARE(receiver.buffered(), qint64(0));
    QCOMPARE(receiver.pair.accepted->bytesAvailable(), qint64(later.size()));
    QCOMPARE(receiver.packages.size(), 1);
}

void tst_SocketReciveController::unreceivableFrameClosesConnection_data()
{
    QTest::addColumn<QByteArray>("frameStart");
    const qint32 beyondBuffer = qint32(ReceiveBufferSize - PackageHeaderLength + 1);
    QTest::newRow("announces 2 GiB") << header(std::numeric_limits<qint32>::max());
    QTest::newRow("negative body length") << header(-1);
    QTest::newRow("most negative body length") << header(std::numeric_limits<qint32>::min());
    QTest::newRow("frame size 0") << header(-qint32(PackageHeaderLength));
    QTest::newRow("one byte beyond the buffer") << header(beyondBuffer);
    QTest::newRow("header length 25") << header(4, 25) + QByteArray(8, 'b');
}

void tst_SocketReciveController::unreceivableFrameClosesConnection()
{
    // A frame that can never be received used to leave the connection waiting for ever.
    QFETCH(QByteArray, frameStart);
    Receiver receiver;
    QVERIFY(receiver.open(10));
    receiver.peerSends(frameStart + QByteArray(64, 'z'));

    QTRY_VERIFY(receiver.ourStates.contains(SocketUnconnected));
    QTRY_VERIFY(receiver.peerDisconnected);
    QVERIFY(receiver.packages.isEmpty());
    QCOMPARE(receiver.buffered(), qint64(0));
}

void tst_SocketReciveController::stalledPartialFrameCloses_data()
{
    QTest::addColumn<QByteArray>("start");
    QTest::addColumn<bool>("trickle");
    QTest::addColumn<bool>("closed");
    const QByteArray large = header(1000000);
    QTest::newRow("1 MB announced, a byte now and then") << large << true << true;
    QTest::newRow("header cut short") << large.left(9) << false << true;
    QTest::newRow("idle between frames") << messageFrame(17, QByteArrayLiteral("whole")) << false << false;
    QTest::newRow("idle after a partial magic") << large.left(3) << false << false;
}

void tst_SocketReciveController::stalledPartialFrameCloses()
{
    // A header announcing a large body and then one byte a second used to hold the connection for
    // ever. The 30 s watchdog runs here at 200 ms.
    QFETCH(QByteArray, start);
    QFETCH(bool, trickle);
    QFETCH(bool, closed);
    Receiver receiver;
    QVERIFY(receiver.open(SocketReciveController::kRetryIntervalMs, 200));
    receiver.peerSends(start);
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 1000 && !receiver.peerDisconnected) {
        if (trickle)
            receiver.peerSends(QByteArray(1, 'b'));
        QTest::qWait(40);
    }
    QCOMPARE(receiver.peerDisconnected, closed);
    if (closed)
        QVERIFY2(timer.elapsed() < 600, "closed later than the watchdog allows");
}

void tst_SocketReciveController::pausedReadingLeavesBytesInSocket()
{
    // Back-pressure: while paused, the peer's bytes stay in the socket, and the pause does not
    // count against a partial frame.
    Receiver receiver;
    QVERIFY(receiver.open(SocketReciveController::kRetryIntervalMs, 200));
    const QByteArray frame = messageFrame(18, QByteArrayLiteral("after the pause"));
    receiver.peerSends(frame.left(30));
    QTRY_COMPARE(receiver.buffered(), qint64(30));
    receiver.controller->setReadingPaused(true);
    receiver.peerSends(frame.mid(30));
    QTRY_COMPARE(receiver.pair.accepted->bytesAvailable(), qint64(frame.size() - 30));
    QTest::qWait(500);
    QVERIFY(!receiver.peerDisconnected);
    QVERIFY(receiver.packages.isEmpty());

    receiver.controller->setReadingPaused(false);
    QTRY_COMPARE(receiver.packages.size(), 1);
    QCOMPARE(payloadOf(receiver.packages.first()), QByteArrayLiteral("after the pause"));
}

void tst_SocketReciveController::pausesForQueueAndDiskAreApart_data()
{
    QTest::addColumn<bool>("queueAlsoPaused");
    QTest::newRow("disk only") << false;
    QTest::newRow("queue as well, lifted first") << true;
}

void tst_SocketReciveController::pausesForQueueAndDiskAreApart()
{
    // The send queue and the block writer each pause reading; it goes on only once neither
    // does, and neither pause counts against the peer's partial frame.
    QFETCH(bool, queueAlsoPaused);
    Receiver receiver;
    QVERIFY(receiver.open(SocketReciveController::kRetryIntervalMs, 200));
    QSignalSpy diskPauses(receiver.controller.get(), &SocketReciveController::readingPausedForDisk);
    const QByteArray frame = messageFrame(30, QByteArrayLiteral("after the disk"));
    receiver.peerSends(frame.left(30));
    QTRY_COMPARE(receiver.buffered(), qint64(30));
    receiver.controller->setReadingPausedForDisk(true);
    if (queueAlsoPaused)
        receiver.controller->setReadingPaused(true);
    receiver.peerSends(frame.mid(30));
    QTRY_COMPARE(receiver.pair.accepted->bytesAvailable(), qint64(frame.size() - 30));
    QTest::qWait(400);
    QVERIFY(!receiver.peerDisconnected);
    if (queueAlsoPaused) {
        receiver.controller->setReadingPaused(false);
        QVERIFY(receiver.controller->isReadingPaused());
        QTest::qWait(100);
        QCOMPARE(receiver.pair.accepted->bytesAvailable(), qint64(frame.size() - 30));
    }
    QVERIFY(receiver.packages.isEmpty());
    receiver.controller->setReadingPausedForDisk(false);
    QVERIFY(!receiver.controller->isReadingPaused());
    QTRY_COMPARE(receiver.packages.size(), 1);
    QCOMPARE(payloadOf(receiver.packages.first()), QByteArrayLiteral("after the disk"));
    QCOMPARE(diskPauses.count(), 2);
}

void tst_SocketReciveController::pausedForDiskCutsNoMore()
{
    // Frames already read when the disk falls behind are not cut until it has caught up, so the
    // blocks held stay bounded by what was cut before.
    Receiver receiver;
    QVERIFY(receiver.open());
    receiver.holdParsing();
    const QByteArray second = messageFrame(41, QByteArrayLiteral("waits for the disk"));
    const QByteArray first = messageFrame(40, QByteArrayLiteral("cut already"));
    receiver.peerSends(first + second);
    QTRY_VERIFY(receiver.unpacker->entered.available() > 0);
    QTRY_COMPARE(receiver.buffered(), qint64(first.size() + second.size()));
    receiver.controller->setReadingPausedForDisk(true);
    receiver.unpacker->hold.store(false);
    receiver.unpacker->gate.release();
    QTRY_COMPARE(receiver.packages.size(), 1);
    QTest::qWait(150);
    QCOMPARE(receiver.packages.size(), 1);
    QCOMPARE(receiver.buffered(), qint64(second.size()));

    receiver.controller->setReadingPausedForDisk(false);
    QTRY_COMPARE(receiver.packages.size(), 2);
    QCOMPARE(payloadOf(receiver.packages.last()), QByteArrayLiteral("waits for the disk"));
}

void tst_SocketReciveController::pingCutFromPeek()
{
    // The unpacker is handed exactly the frame's bytes, not a copy of everything buffered.
    Receiver receiver;
    QVERIFY(receiver.open());
    receiver.holdParsing();
    const QByteArray tail = messageFrame(11, QByteArray(200000, 'q'));
    receiver.peerSends(pingFrame(10) + tail);
    QTRY_VERIFY(receiver.unpacker->entered.available() > 0);
    QTRY_COMPARE(receiver.buffered(), qint64(PackageHeaderLength + tail.size()));
    receiver.unpacker->hold.store(false);
    receiver.unpacker->gate.release();

    QTRY_COMPARE(receiver.packages.size(), 2);
    QCOMPARE(receiver.unpacker->inputSizes, (QList<int>{PackageHeaderLength, tail.size()}));
}

void tst_SocketReciveController::framesBehindAuthWaitUntilItIsHandled()
{
    // Regression: frames right behind an authentication answer were cut before the answer
    // had installed the key they are enciphered with.
    Receiver receiver;
    QVERIFY(receiver.open());
    receiver.peerSends(bareFrame(ProtocolType::Auth, 20) + messageFrame(21, QByteArrayLiteral("behind"))
                       + pingFrame(22));
    QTRY_COMPARE(receiver.packages.size(), 1);
    QCOMPARE(receiver.packages.first()->getHeaderType(), ProtocolType::Auth);
    QTest::qWait(100);
    QCOMPARE(receiver.packages.size(), 1);
    QVERIFY(receiver.buffered() > 0);

    // Only the package it waits for lets it go on.
    NearfieldPackage other;
    receiver.controller->packageHandled(&other);
    receiver.controller->packageHandled(nullptr);
    QTest::qWait(100);
    QCOMPARE(receiver.packages.size(), 1);

    receiver.controller->packageHandled(receiver.packages.first().get());
    QTRY_COMPARE(receiver.packages.size(), 3);
    QCOMPARE(payloadOf(receiver.packages.at(1)), QByteArrayLiteral("behind"));
    QCOMPARE(receiver.packages.at(2)->getHeaderType(), ProtocolType::Ping);
    QTRY_COMPARE(receiver.buffered(), qint64(0));
}

namespace {

// Payload sizes for framesKeepOrderWhereverCut; a ping has none.
constexpr int PingFrameMark = -1;
// Where the parse thread is held with the first frame past the bound until the rest was read.
enum class HoldLarge { No, InUnpacking, AfterCut };
// The frame's headers around a message payload.
constexpr int MessageFrameOverhead = PackageHeaderLength + AdaptBodyHeaderSize;

QByteArray orderedFrame(int index, int payloadSize)
{
    if (payloadSize == PingFrameMark)
        return pingFrame(index);
    QByteArray payload(payloadSize, Qt::Uninitialized);
    for (int i = 0; i < payloadSize; ++i)
        payload[i] = char(index * 31 + i);
    return messageFrame(index, payload);
}

} // namespace

Q_DECLARE_METATYPE(HoldLarge)

void tst_SocketReciveController::framesKeepOrderWhereverCut_data()
{
    // Frames up to the bound are cut where they were read; past it, and whatever was read while
    // a pass runs on the parse thread, there. Either way they come out in order and whole.
    QTest::addColumn<QList<int>>("payloadSizes");
    QTest::addColumn<HoldLarge>("holdLarge");
    QTest::addColumn<bool>("allOnMainThread");
    const int bound = int(Sizes::InlineParseBytes);
    QList<int> many;
    for (int i = 0; i < 3 * SocketReciveController::kMaxUnhandledPackages; ++i)
        many.append(i % 7 == 6 ? PingFrameMark : i % 50);
    const QList<int> blockFirst{2, 512000, 5, PingFrameMark, 7};
    QTest::newRow("one small frame") << QList<int>{11} << HoldLarge::No << true;
    QTest::newRow("past the packages allowed to wait") << many << HoldLarge::No << true;
    QTest::newRow("a frame of the bound") << QList<int>{bound - MessageFrameOverhead} << HoldLarge::No << true;
    QTest::newRow("a byte past the bound") << QList<int>{bound - MessageFrameOverhead + 1} << HoldLarge::No << false;
    QTest::newRow("a block, small frames at once") << blockFirst << HoldLarge::No << false;
    QTest::newRow("small frames read while a block is cut") << blockFirst << HoldLarge::InUnpacking << false;
    // The buffer holds little again, but the pass that cut the block has not ended.
    QTest::newRow("small frames read as a block's pass ends") << blockFirst << HoldLarge::AfterCut << false;
    QTest::newRow("a block between small frames") << QList<int>{3, 512000, 4, 300000, 1} << HoldLarge::No << false;
}

void tst_SocketReciveController::framesKeepOrderWhereverCut()
{
    QFETCH(QList<int>, payloadSizes);
    QFETCH(HoldLarge, holdLarge);
    QFETCH(bool, allOnMainThread);
    Receiver receiver;
    QVERIFY(receiver.open(5));
    QByteArray before;
    QByteArray after;
    int heldAt = -1;
    for (int i = 0; i < payloadSizes.size(); ++i) {
        const QByteArray frame = orderedFrame(i, payloadSizes.at(i));
        if (heldAt < 0 && holdLarge != HoldLarge::No && frame.size() > Sizes::InlineParseBytes)
            heldAt = i;
        (heldAt >= 0 && heldAt < i ? after : before) += frame;
    }
    GatedUnPacker *gate = receiver.unpacker;
    std::atomic_bool holdAfterCut{holdLarge == HoldLarge::AfterCut};
    if (holdLarge == HoldLarge::InUnpacking) {
        gate->holdFrom.store(int(Sizes::InlineParseBytes));
        gate->hold.store(true);
    }
    // Runs on the thread of the pass, once the frame was cut and taken out of the buffer.
    QObject::connect(receiver.controller.get(), &SocketReciveController::packageCut, receiver.controller.get(),
                     [gate, &holdAfterCut, heldAt](const std::shared_ptr<BasePackage> &package) {
                         const auto cut = std::dynamic_pointer_cast<NearfieldPackage>(package);
                         if (cut && cut->taskId() == heldAt && holdAfterCut.exchange(false)) {
                             gate->entered.release();
                             gate->gate.acquire();
                         }
                     }, Qt::DirectConnection);
    receiver.peerSends(before);
    if (holdLarge != HoldLarge::No) {
        QTRY_VERIFY(gate->entered.available() > 0);
        receiver.peerSends(after);
        // Read, and waiting behind the pass of the parse thread.
        const qint64 left = holdLarge == HoldLarge::AfterCut ? 0 : orderedFrame(heldAt, payloadSizes.at(heldAt)).size();
        QTRY_COMPARE(receiver.pair.accepted->bytesAvailable(), qint64(0));
        QTRY_COMPARE(receiver.buffered(), left + after.size());
        QTest::qWait(50);
        QCOMPARE(receiver.packages.size(), holdLarge == HoldLarge::AfterCut ? heldAt + 1 : heldAt);
        gate->hold.store(false);
        gate->gate.release();
    }

    QTRY_COMPARE_WITH_TIMEOUT(receiver.packages.size(), payloadSizes.size(), 10000);
    QTRY_COMPARE(receiver.buffered(), qint64(0));
    QCOMPARE(receiver.unpacker->cutOnMainThread.size(), payloadSizes.size());
    for (int i = 0; i < payloadSizes.size(); ++i) {
        const int size = payloadSizes.at(i);
        QCOMPARE(receiver.packages.at(i)->taskId(), qint64(i));
        QCOMPARE(payloadOf(receiver.packages.at(i)), size == PingFrameMark ? QByteArray() : orderedFrame(i, size).mid(MessageFrameOverhead));
        const bool pastBound = orderedFrame(i, size).size() > Sizes::InlineParseBytes;
        if (allOnMainThread || pastBound)
            QCOMPARE(receiver.unpacker->cutOnMainThread.at(i), !pastBound);
    }
}

void tst_SocketReciveController::authCutBehindBlockHoldsTheNext()
{
    // The parse thread cuts a block and the authentication answer behind it; the frames behind
    // the answer wait for its handling, which then cuts them on the main thread.
    Receiver receiver;
    QVERIFY(receiver.open());
    receiver.unpacker->holdFrom.store(int(Sizes::InlineParseBytes));
    receiver.unpacker->hold.store(true);
    receiver.peerSends(orderedFrame(0, 512000) + bareFrame(ProtocolType::Auth, 1) + orderedFrame(2, 9)
                       + pingFrame(3));
    QTRY_VERIFY(receiver.unpacker->entered.available() > 0);
    QTRY_COMPARE(receiver.pair.accepted->bytesAvailable(), qint64(0));
    receiver.unpacker->hold.store(false);
    receiver.unpacker->gate.release();
    QTRY_COMPARE(receiver.packages.size(), 2);
    QCOMPARE(receiver.packages.at(1)->getHeaderType(), ProtocolType::Auth);
    QTest::qWait(100);
    QCOMPARE(receiver.packages.size(), 2);
    QVERIFY(!receiver.controller->hasPendingParse());

    receiver.controller->packageHandled(receiver.packages.at(1).get());
    QTRY_COMPARE(receiver.packages.size(), 4);
    QCOMPARE(payloadOf(receiver.packages.at(2)), orderedFrame(2, 9).mid(MessageFrameOverhead));
    QCOMPARE(receiver.packages.at(3)->getHeaderType(), ProtocolType::Ping);
    QCOMPARE(receiver.unpacker->cutOnMainThread, (QList<bool>{false, false, true, true}));
}

void tst_SocketReciveController::smallFrameFloodHeldAtTheCap()
{
    // A peer sending thousands of small frames to a host that handles them slowly: however they
    // are cut, no more packages wait to be handled than the cap, and none is lost.
    Receiver receiver;
    QVERIFY(receiver.open(5));
    receiver.autoHandle = false;
    int mostWaiting = 0;
    receiver.onPackage = [&] { mostWaiting = std::max(mostWaiting, int(receiver.unhandled.size())); };
    const int chunks = 50;
    const int perChunk = 100;
    const auto handleSome = [&](int count) {
        for (int i = 0; i < count && !receiver.unhandled.isEmpty(); ++i)
            receiver.controller->packageHandled(receiver.unhandled.takeFirst().get());
    };
    for (int chunk = 0; chunk < chunks; ++chunk) {
        QByteArray bytes;
        for (int i = 0; i < perChunk; ++i)
            bytes += orderedFrame(chunk * perChunk + i, i % 5 == 4 ? PingFrameMark : 4);
        receiver.peerSends(bytes);
        QTest::qWait(2);
        handleSome(perChunk / 3);
    }
    QElapsedTimer timer;
    timer.start();
    while (receiver.packages.size() < chunks * perChunk && timer.elapsed() < 20000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        handleSome(perChunk);
    }
    QCOMPARE(receiver.packages.size(), chunks * perChunk);
    QVERIFY2(mostWaiting <= SocketReciveController::kMaxUnhandledPackages,
             qPrintable(QStringLiteral("%1 packages waited").arg(mostWaiting)));
    QCOMPARE(mostWaiting, SocketReciveController::kMaxUnhandledPackages);
    for (int i = 0; i < receiver.packages.size(); ++i)
        QCOMPARE(receiver.packages.at(i)->taskId(), qint64(i));
    QVERIFY(receiver.unpacker->cutOnMainThread.contains(true));
}

void tst_SocketReciveController::handlerEndsOrPausesTheReceiver_data()
{
    // What the channel's handler may do on the first of several packages cut in one pass.
    QTest::addColumn<QString>("action");
    QTest::newRow("pauses reading") << QStringLiteral("pause");
    QTest::newRow("stops the receiver") << QStringLiteral("unInit");
    QTest::newRow("stops and lets go of it") << QStringLiteral("release");
}

void tst_SocketReciveController::handlerEndsOrPausesTheReceiver()
{
    QFETCH(QString, action);
    Receiver receiver;
    QVERIFY(receiver.open(5));
    const int cutTogether = 10;
    bool acted = false;
    receiver.onPackage = [&] {
        if (acted)
            return;
        acted = true;
        if (action == QLatin1String("pause")) {
            receiver.controller->setReadingPaused(true);
            return;
        }
        receiver.controller->unInit();
        if (action == QLatin1String("release"))
            receiver.controller.reset();
    };
    QByteArray together;
    for (int i = 0; i < cutTogether; ++i)
        together += orderedFrame(i, i);
    receiver.peerSends(together);
    QTRY_VERIFY(acted);
    const QByteArray later = orderedFrame(cutTogether, 6);
    receiver.peerSends(later);
    QTRY_COMPARE(receiver.pair.accepted->bytesAvailable(), qint64(later.size()));
    QTest::qWait(100);
    QCOMPARE(receiver.pair.accepted->bytesAvailable(), qint64(later.size()));
    // Packages already cut still come, in order, unless the receiver is gone.
    QCOMPARE(receiver.packages.size(), action == QLatin1String("release") ? 1 : cutTogether);
    for (int i = 0; i < receiver.packages.size(); ++i)
        QCOMPARE(receiver.packages.at(i)->taskId(), qint64(i));
    if (action == QLatin1String("pause")) {
        receiver.controller->setReadingPaused(false);
        QTRY_COMPARE(receiver.packages.size(), cutTogether + 1);
        QCOMPARE(receiver.packages.last()->taskId(), qint64(cutTogether));
    }
}

void tst_SocketReciveController::noThreadLeft_data()
{
    QTest::addColumn<bool>("unInitFirst");
    QTest::newRow("unInit") << true;
    QTest::newRow("destroyed without unInit") << false;
}

void tst_SocketReciveController::noThreadLeft()
{
    // A closed connection used to leave its parse thread running.
    QFETCH(bool, unInitFirst);
    Receiver receiver;
    QVERIFY(receiver.open());
    QCOMPARE(receiver.startedThreads.size(), 1);
    receiver.peerSends(messageFrame(12, QByteArrayLiteral("one")));
    QTRY_COMPARE(receiver.packages.size(), 1);

    if (unInitFirst)
        receiver.controller->unInit();
    else
        receiver.controller.reset();
    QTRY_VERIFY(receiver.startedThreadsGone());
}

void tst_SocketReciveController::lastReferenceOnParseThread()
{
    // When the parse pass holds the last reference, the controller must still die on its own thread.
    Receiver receiver;
    QVERIFY(receiver.open());
    QThread *destroyedOn = nullptr;
    QObject::connect(receiver.controller.get(), &QObject::destroyed, receiver.controller.get(),
                     [&destroyedOn] { destroyedOn = QThread::currentThread(); }, Qt::DirectConnection);
    QCOMPARE(receiver.startedThreads.size(), 1);
    receiver.holdParsing();
    receiver.peerSends(messageFrame(13, QByteArrayLiteral("held")));
    QTRY_VERIFY(receiver.unpacker->entered.available() > 0);

    receiver.controller.reset();
    receiver.unpacker->hold.store(false);
    receiver.unpacker->gate.release();
    QTRY_VERIFY(destroyedOn);
    QCOMPARE(destroyedOn, QThread::currentThread());
    QTRY_VERIFY(receiver.startedThreadsGone());
}

void tst_SocketReciveController::noParseThread()
{
    // Without a parse thread the bytes stay in the socket instead of filling a buffer nobody empties.
    Receiver receiver;
    QVERIFY(receiver.pair.open());
    testing::failThreadStarts(1);
    const bool opened = receiver.start();
    testing::failThreadStarts(0);
    QVERIFY(opened);
    QVERIFY(receiver.startedThreads.isEmpty());
    const QByteArray frame = messageFrame(14, QByteArrayLiteral("unread"));
    receiver.peerSends(frame);
    QTRY_COMPARE(receiver.pair.accepted->bytesAvailable(), qint64(frame.size()));
    QTest::qWait(50);
    QCOMPARE(receiver.pair.accepted->bytesAvailable(), qint64(frame.size()));
    QVERIFY(receiver.packages.isEmpty());
}

QTEST_GUILESS_MAIN(tst_SocketReciveController)
#include "tst_socketrecivecontroller.moc"
