// Peers that behave badly on purpose, as raw sockets speaking the wire against one manager: each
// costs the host bounded memory, connections and checks, and a well-behaved peer is served
// meanwhile. The watchdogs run at injected intervals.
#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/core/AuthInfo_p.h"
#include "nearfield/core/FileDataImpl_p.h"
#include "nearfield/core/IAuthHandlerDelegate.h"
#include "nearfield/core/MessageData.h"
#include "nearfield/core/MessageDataImpl_p.h"
#include "nearfield/core/MessageReply.h"
#include "nearfield/core/NearFieldManager.h"
#include "nearfield/core/NearfieldHandlerManager.h"
#include "nearfield/core/NearfieldJson_p.h"
#include "nearfield/core/SeedCreator_p.h"
#include "nearfield/manager/NearfieldManagerImpl.h"
#include "nearfield/transfer/FileWriteController.h"

#include "LogCapture.h"
#include "PlainFrames.h"
#include "RawPeer.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <malloc.h>
#include <memory>

#ifdef __SANITIZE_ADDRESS__
// From the sanitizer runtime's allocator interface.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace Nearfield;

namespace {

const QString kToken = QStringLiteral("Rk7vQ2mX9pL4sT1w");
const QMap<QString, QVariant> kSettings{{QStringLiteral("LocalAuthToken"), kToken},
                                        {QStringLiteral("LocalAuthSecretKey"),
                                         QStringLiteral("b3N9xK2qW7eR5tY1uI8oP4aS6dF0gH3j")}};
constexpr qint64 kMiB = 1024 * 1024;

// What the process holds: the bytes its allocator has handed out and not had back (under
// AddressSanitizer its own count, as its quarantine keeps freed memory resident). Unlike the
// resident size this leaves out what the allocator only keeps for reuse.
qint64 heldBytes()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
#ifdef __SANITIZE_ADDRESS__
    return qint64(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks + info.hblkhd);
#endif
}

struct Peer
{
    explicit Peer(quint16 seed, const NearfieldManagerImpl::Limits &limits = {})
        : sent(&manager, &NearFieldManager::sendMessageStateChange)
    {
        manager.init(kSettings);
        impl = testing::managerImpl(manager);
        impl->getSeedCreator()->setSeed(seed);
        impl->setLimits(limits);
    }
    // No unInit: it closes the process-wide pools that the next case's managers still need.
    ~Peer()
    {
        manager.stopAllService();
        impl->closeChannels();
    }

    NearFieldManager manager;
    std::shared_ptr<NearfieldManagerImpl> impl;
    QSignalSpy sent;
};

// A conforming peer connects with the local delegate, sends one message and sees it acknowledged.
bool servesWellBehavedPeer(quint16 port)
{
    Peer client(0x7e01);
    bool called = false;
    const Device device{QStringLiteral("host"), QStringLiteral("127.0.0.1"), {port}};
    client.manager.connectToHostEx({DeviceEx{device, 3}}, 3000, [&](qint64, const std::vector<std::pair<Device, quint16>> &) {
        called = true;
    });
    if (!QTest::qWaitFor([&] { return called; }, 10000))
        return false;
    MessageData data;
    data.setEventData(QStringLiteral("still served"));
    client.manager.sendData(data, {device});
    return QTest::qWaitFor(
        [&] {
            for (const QList<QVariant> &arguments : client.sent)
                if (arguments.at(0).value<MessageReply>().getResult() == MessageAcknowledged)
                    return true;
            return false;
        },
        10000);
}

// Sends frames as fast as TCP takes them, but never piles them up in our own socket: when the
// host stops reading, so do we. Stops at the count, the time or a closed connection.
int flood(RawPeer &peer, const std::function<QByteArray(int)> &frame, int count, int ms)
{
    QElapsedTimer timer;
    timer.start();
    int sent = 0;
    while (sent < count && timer.elapsed() < ms && peer.isOpen()) {
        if (peer.socket.bytesToWrite() < 256 * 1024) {
            QByteArray batch;
            for (int i = 0; i < 256 && sent < count; ++i)
                batch += frame(sent++);
            peer.socket.write(batch);
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return sent;
}

QByteArray fileRequestFrame(qint64 taskId, const QString &fileId, const QString &name, qint64 length)
{
    NearFileInfo info;
    info.ownerId = QStringLiteral("owner-") + fileId;
    info.fileId = fileId;
    info.filePath = name;
    info.fileLength = length;
    return ::fileRequestFrame(taskId, info);
}

// Regular files below dir, whatever their depth.
QStringList filesBelow(const QString &dir)
{
    QStringList found;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        found.append(it.next());
    return found;
}

// The host's delegate for verify type 1: refuses every token and counts the checks it is asked for.
class RefusingAuthHandler : public IAuthHandlerDelegate
{
public:
    void requestToken(const Callback &callback) override { callback(false, {}); }
    void requestSecret(const QString &, const Callback &callback) override
    {
        ++checks;
        callback(true, {{QStringLiteral("code"), 401}, {QStringLiteral("msg"), QStringLiteral("refused")}});
    }
    bool canUseTokenCache() override { return false; }
    int checks = 0;
};

} // namespace

class tst_HostilePeers : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void unknownFramesBeforeAdmission();
    void peerThatNeverReads();
    void notAdmittedInTime_data();
    void notAdmittedInTime();
    void connectionsAreCapped();
    void refusedChecksClose();
    void checksAreLimitedPerAddress();
    void acksForUnknownIdsClose();
    void fileRequestFlood_data();
    void fileRequestFlood();
    void blocksForUnknownFilesFlood();
};

void tst_HostilePeers::unknownFramesBeforeAdmission()
{
    // A peer without a key sends 21-byte frames of an unknown header type: each used to leave an
    // enciphered answer waiting for a key that never comes, about 874 bytes a frame.
    LogCapture log({QStringLiteral("answers waiting for a key are dropped")});
    NearfieldManagerImpl::Limits limits;
    limits.watchdogIntervalMs = 20000;
    Peer server(0x7d01, limits);
    const quint16 port = server.manager.startService(0);
    QVERIFY(servesWellBehavedPeer(port));
    RawPeer peer(port);
    QVERIFY(peer.connected);
    const qint64 before = heldBytes();

    const QByteArray unknown = bareFrame(ProtocolType::Unknown, 9);
    const int sent = flood(peer, [&](int) { return unknown; }, 200000, 3000);
    QVERIFY(servesWellBehavedPeer(port));
    QTRY_COMPARE(peer.socket.bytesToWrite(), qint64(0));
    const qint64 grown = heldBytes() - before;
    const QString grew = QStringLiteral("%1 frames, held memory grew by %2 KiB").arg(sent).arg(grown / 1024);
    QVERIFY2(sent >= 50000, qPrintable(grew));
    QVERIFY2(grown < 8 * kMiB, qPrintable(grew));
    fprintf(stderr, "%s\n", qPrintable(grew));
    QCOMPARE(log.count(QStringLiteral("answers waiting for a key are dropped")), 1);
}

void tst_HostilePeers::peerThatNeverReads()
{
    // An admitted peer sends messages and never reads the acknowledgements: the answers used to
    // pile up in the send queue without limit. Now reading it stops at the cap, and a queue that
    // stays over it for the watchdog ends the connection.
    LogCapture log({QStringLiteral("send queue over its cap")});
    NearfieldManagerImpl::Limits limits;
    limits.queueCapBytes = kMiB;
    limits.watchdogIntervalMs = 1500;
    Peer server(0x7d02, limits);
    const quint16 port = server.manager.startService(0);
    QVERIFY(servesWellBehavedPeer(port));
    RawPeer peer(port);
    QVERIFY(peer.admittedBy(*server.impl, kToken));
    const qint64 before = heldBytes();

    MessageDataImpl message;
    message.setEventData(QStringLiteral("never reads the answer"));
    const QByteArray body = message.toJsonBytes();
    const int sent = flood(peer, [&](int i) { return messageFrame(1000 + i, body); }, 1000000, 8000);
    QTRY_VERIFY(log.count(QStringLiteral("send queue over its cap, reading paused")) >= 1);
    QVERIFY(servesWellBehavedPeer(port));
    QVERIFY(peer.closedWithin(5000));
    QVERIFY(log.count(QStringLiteral("send queue over its cap for 1500 ms, closing")) == 1);
    const qint64 grown = heldBytes() - before;
    const QString grew = QStringLiteral("%1 messages, held memory grew by %2 KiB").arg(sent).arg(grown / 1024);
    // The unbounded queue grew by gigabytes.
    QVERIFY2(grown < 8 * kMiB, qPrintable(grew));
    fprintf(stderr, "%s\n", qPrintable(grew));
}

void tst_HostilePeers::notAdmittedInTime_data()
{
    QTest::addColumn<QByteArray>("sends");
    QTest::addColumn<int>("watchdogMs");
    const QByteArray ping = plainFrame(ProtocolType::Ping, 5, QByteArray());
    QTest::newRow("sends nothing") << QByteArray() << 300;
    QTest::newRow("only pings") << ping + ping + ping << 300;
    // A verify type no delegate serves is refused at once, long before the watchdog.
    for (qint32 verifyType : {2, 4, -1}) {
        AuthInfo auth;
        auth.token = kToken;
        auth.verifyType = verifyType;
        QTest::newRow(qPrintable(QStringLiteral("verify type %1").arg(verifyType)))
            << plainFrame(ProtocolType::Auth, 6, buildAuthJson(auth)) << 60000;
    }
}

void tst_HostilePeers::notAdmittedInTime()
{
    // Such connections were never closed: eight of them locked their address out for good.
    QFETCH(QByteArray, sends);
    QFETCH(int, watchdogMs);
    NearfieldManagerImpl::Limits limits;
    limits.watchdogIntervalMs = watchdogMs;
    Peer server(0x7d03, limits);
    const quint16 port = server.manager.startService(0);
    RawPeer peer(port);
    QVERIFY(peer.connected);
    QTRY_COMPARE(server.impl->channelCount(), 1);
    QElapsedTimer timer;
    timer.start();
    if (!sends.isEmpty())
        peer.send(sends);
    QVERIFY(peer.closedWithin(3000));
    QVERIFY(timer.elapsed() >= std::min(watchdogMs, 3000) - 50 || watchdogMs > 3000);
    QTRY_COMPARE(server.impl->channelCount(), 0);
}

void tst_HostilePeers::connectionsAreCapped()
{
    // Admitted connections had no cap: 2000 from one address made 4001 threads.
    LogCapture log;
    NearfieldManagerImpl::Limits limits;
    limits.maxAdmittedPerAddress = 2;
    limits.maxAdmittedTotal = 3;
    Peer server(0x7d04, limits);
    const quint16 port = server.manager.startService(0);
    std::vector<std::unique_ptr<RawPeer>> peers;
    const auto admit = [&](const QString &from) {
        peers.push_back(std::make_unique<RawPeer>(port, from));
        return peers.back()->admittedBy(*server.impl, kToken);
    };
    QVERIFY(admit(QStringLiteral("127.0.0.1")));
    QVERIFY(admit(QStringLiteral("127.0.0.1")));
    QVERIFY(!admit(QStringLiteral("127.0.0.1")));
    QVERIFY(peers.back()->closedWithin(3000));
    QCOMPARE(log.count(QStringLiteral("too many connections, closing ip = 127.0.0.1")), 1);
    // Another address has its own allowance, until the whole is spent.
    QVERIFY(admit(QStringLiteral("127.0.0.2")));
    QVERIFY(!admit(QStringLiteral("127.0.0.3")));
    QVERIFY(peers.back()->closedWithin(3000));
    QCOMPARE(server.impl->channelCount(), 3);
    for (int i : {0, 1, 3})
        QVERIFY(peers[size_t(i)]->isOpen());
}

void tst_HostilePeers::refusedChecksClose()
{
    // Each wrong token became one request to the token service, and the connection stayed open.
    auto refusing = std::make_shared<RefusingAuthHandler>();
    Peer server(0x7d05);
    server.manager.getHandlerManager()->addHandler(refusing);
    const quint16 port = server.manager.startService(0);
    RawPeer peer(port);
    QVERIFY(peer.connected);
    for (int guess = 0; guess < 5 && peer.isOpen(); ++guess) {
        peer.offer(QStringLiteral("guess-%1").arg(guess), 1, 10 + guess);
        QTest::qWait(100);
    }
    QVERIFY(peer.closedWithin(3000));
    QCOMPARE(refusing->checks, 2);
}

void tst_HostilePeers::checksAreLimitedPerAddress()
{
    LogCapture log;
    auto refusing = std::make_shared<RefusingAuthHandler>();
    NearfieldManagerImpl::Limits limits;
    limits.maxChecksPerAddress = 3;
    Peer server(0x7d06, limits);
    server.manager.getHandlerManager()->addHandler(refusing);
    const quint16 port = server.manager.startService(0);
    for (int connection = 0; connection < 5; ++connection) {
        RawPeer peer(port);
        QVERIFY(peer.connected);
        peer.offer(QStringLiteral("guess-%1").arg(connection), 1);
        QTest::qWait(100);
    }
    QTRY_COMPARE(log.count(QStringLiteral("token checks from 127.0.0.1 over the limit, refused")), 2);
    QCOMPARE(refusing->checks, 3);
    // Another address still has its own allowance.
    RawPeer other(port, QStringLiteral("127.0.0.2"));
    other.offer(QStringLiteral("guess-other"), 1);
    QTRY_COMPARE(refusing->checks, 4);
}

void tst_HostilePeers::acksForUnknownIdsClose()
{
    // Ids are predictable; a peer guessing them with acknowledgements loses its connection.
    Peer server(0x7d07);
    const quint16 port = server.manager.startService(0);
    RawPeer peer(port);
    QVERIFY(peer.admittedBy(*server.impl, kToken));
    AckInfo ack;
    ack.ver = 2;
    ack.code = 0;
    QByteArray acks;
    for (int i = 0; i < 100; ++i)
        acks += plainFrame(ProtocolType::Ack, 0x40000000LL * i + 7, buildAckJson(ack));
    peer.send(acks);
    QVERIFY(peer.closedWithin(3000));
}

void tst_HostilePeers::fileRequestFlood_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<qint64>("length");
    QTest::addColumn<int>("files");
    // At most so many downloads wait on one connection; each further request is refused.
    const int maxDownloads = 128;
    QTest::newRow("distinct files") << QStringLiteral("f.bin") << qint64(1000) << maxDownloads;
    QTest::newRow("hostile names")
        << QStringLiteral("../../") + QString(3000, QLatin1Char('n')) + QStringLiteral("\x01.txt") << qint64(1000)
        << maxDownloads;
    QTest::newRow("absurd lengths") << QStringLiteral("big.bin") << (qint64(1) << 60) << 0;
    QTest::newRow("negative lengths") << QStringLiteral("neg.bin") << qint64(-1) << 0;
}

void tst_HostilePeers::fileRequestFlood()
{
    // Every request a peer makes costs the host a task, an answer and maybe a file: the tasks
    // end, the files stop at the bound, and all of them stay inside the download directory.
    QFETCH(QString, name);
    QFETCH(qint64, length);
    QFETCH(int, files);
    // One of these lines for each request handled; none of them holds the peer's name.
    const QStringList outcomes{QStringLiteral("create new file"), QStringLiteral("too many downloads"),
                               QStringLiteral("file length refused")};
    LogCapture log(outcomes);
    const auto handled = [&] {
        int count = 0;
        for (const QString &outcome : outcomes)
            count += log.count(outcome);
        return count;
    };
    QTemporaryDir top;
    const QString downloads = top.filePath(QStringLiteral("downloads"));
    Peer server(0x7d08);
    // The bound per connection is shown here; the one on downloads a peer never wrote into
    // has its own test.
    NearfieldManagerImpl::Limits limits;
    limits.maxUnwrittenDownloadsPerPeer = 100000;
    server.impl->setLimits(limits);
    server.manager.setDownloadPath(downloads);
    const quint16 port = server.manager.startService(0);
    RawPeer peer(port);
    QVERIFY(peer.admittedBy(*server.impl, kToken));
    // The count is what is bounded here: the watchdog that closes downloads no block follows
    // would free their places during a long run.
    const Device self{QString(), peer.socket.localAddress().toString(), {peer.socket.localPort()}};
    const std::shared_ptr<ConnectChannel> channel = server.impl->findChannel(self, false);
    QVERIFY(channel && channel->getFileWriteController());
    channel->getFileWriteController()->setBlockTimeoutMs(10 * 60 * 1000);
    // This peer reads its answers, so the host's send queue never holds back the flood.
    QObject::connect(&peer.socket, &QTcpSocket::readyRead, [&peer] { peer.socket.readAll(); });
    const qint64 before = heldBytes();

    const int sent = flood(
        peer, [&](int i) { return fileRequestFrame(5000 + i, QStringLiteral("file-%1").arg(i), name, length); }, 3000,
        5000);
    QVERIFY2(sent >= 1000, qPrintable(QStringLiteral("%1 requests").arg(sent)));
    QTRY_COMPARE_WITH_TIMEOUT(handled(), sent, 20000);
    QVERIFY(servesWellBehavedPeer(port));
    const qint64 grown = heldBytes() - before;
    const QString grew = QStringLiteral("%1 requests, held memory grew by %2 KiB").arg(sent).arg(grown / 1024);
    QVERIFY2(grown < 8 * kMiB, qPrintable(grew));
    fprintf(stderr, "%s\n", qPrintable(grew));

    const QStringList all = filesBelow(top.path());
    QCOMPARE(all.size(), files);
    for (const QString &file : all) {
        QCOMPARE(QFileInfo(file).absolutePath(), QFileInfo(downloads).absoluteFilePath());
        QVERIFY(QFile::encodeName(QFileInfo(file).fileName()).size() <= 255);
    }
    QVERIFY(peer.isOpen());
}

void tst_HostilePeers::blocksForUnknownFilesFlood()
{
    // Each block for a download the host never accepted is answered and forgotten: nothing of
    // it is kept, and nothing is written.
    const QString refused = QStringLiteral("don't find file task, block refused");
    LogCapture log({refused});
    QTemporaryDir downloads;
    Peer server(0x7d09);
    server.manager.setDownloadPath(downloads.path());
    const quint16 port = server.manager.startService(0);
    RawPeer peer(port);
    QVERIFY(peer.admittedBy(*server.impl, kToken));
    QObject::connect(&peer.socket, &QTcpSocket::readyRead, [&peer] { peer.socket.readAll(); });
    const qint64 before = heldBytes();

    const QByteArray bytes(64 * 1024, 'b');
    const auto block = [&](int i) {
        const QString fileId = QStringLiteral("never-%1").arg(i % 7);
        return blockFrame(9000 + i, fileId, QStringLiteral("owner-") + fileId, qint64(i) * bytes.size(), bytes);
    };
    const int sent = flood(peer, block, 2000, 5000);
    QVERIFY2(sent >= 1000, qPrintable(QStringLiteral("%1 blocks").arg(sent)));
    QTRY_COMPARE_WITH_TIMEOUT(log.count(refused), sent, 20000);
    QVERIFY(servesWellBehavedPeer(port));
    const qint64 grown = heldBytes() - before;
    const QString grew = QStringLiteral("%1 blocks of 64 KiB, held memory grew by %2 KiB").arg(sent).arg(grown / 1024);
    QVERIFY2(grown < 8 * kMiB, qPrintable(grew));
    fprintf(stderr, "%s\n", qPrintable(grew));
    QCOMPARE(filesBelow(downloads.path()), QStringList());
    QVERIFY(peer.isOpen());
}

QTEST_GUILESS_MAIN(tst_HostilePeers)
#include "tst_hostilepeers.moc"
