// Accepted connections over the unadmitted bounds: they wait, unread, for a place of their
// address with their admission deadline running; admitted ones that fall silent go; with every
// place taken, the busiest address gives up its longest silent connection; the workers stay
// bounded however many connect. Raw sockets on loopback, from addresses of 127.0.0.0/8.
#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/core/FileDataImpl_p.h"
#include "nearfield/core/NearFieldManager.h"
#include "nearfield/core/SeedCreator_p.h"
#include "nearfield/core/ThreadPoolManager_p.h"
#include "nearfield/core/TransferSizes_p.h"
#include "nearfield/manager/NearFieldManagerAccess_p.h"
#include "nearfield/manager/NearfieldManagerImpl.h"

#include "LogCapture.h"
#include "MemoryFigures.h"
#include "PlainFrames.h"
#include "RawPeer.h"
#include "ThreadCount.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

using namespace Nearfield;

namespace {

const QString kToken = QStringLiteral("Pq4wZ8nV2cX6bM1k");
const QMap<QString, QVariant> kSettings{{QStringLiteral("LocalAuthToken"), kToken},
                                        {QStringLiteral("LocalAuthSecretKey"),
                                         QStringLiteral("h5J9kL2mN6bV3cX8zQ1wE4rT7yU0iO5p")}};

struct Host
{
    explicit Host(quint16 seed, const NearfieldManagerImpl::Limits &limits)
    {
        manager.init(kSettings);
        impl = testing::managerImpl(manager);
        impl->getSeedCreator()->setSeed(seed);
        impl->setLimits(limits);
        port = manager.startService(0);
    }
    // No unInit: it closes the process-wide pools that the next case's managers still need.
    ~Host()
    {
        manager.stopAllService();
        impl->closeChannels();
    }
    NearFieldManager manager;
    std::shared_ptr<NearfieldManagerImpl> impl;
    quint16 port = 0;
};

using Peers = std::vector<std::unique_ptr<RawPeer>>;

Peers connectPeers(quint16 port, int count, const QString &from = QStringLiteral("127.0.0.1"))
{
    Peers peers;
    for (int i = 0; i < count; ++i)
        peers.push_back(std::make_unique<RawPeer>(port, from));
    return peers;
}

int openCount(const Peers &peers)
{
    int open = 0;
    for (const auto &peer : peers)
        open += peer->isOpen() ? 1 : 0;
    return open;
}

bool admittedOnHost(const NearfieldManagerImpl &host, const RawPeer &peer)
{
    const Device self{QString(), peer.socket.localAddress().toString(), {peer.socket.localPort()}};
    const std::shared_ptr<ConnectChannel> channel = host.findChannel(self, false);
    return channel && channel->hasPublishedToken();
}

// A peer's request to send the host a file, which the host files as a download under way.
QByteArray downloadRequestFrame(qint64 taskId)
{
    NearFileInfo info;
    info.ownerId = QStringLiteral("owner-quiet");
    info.fileId = QStringLiteral("file-quiet");
    info.filePath = QStringLiteral("quiet.bin");
    info.fileLength = 4 * Sizes::FileBlockBytes;
    FileDataImpl request;
    request.setFileInfo(info);
    return plainFrame(ProtocolType::Common, taskId, request.toJsonBytes(), AdaptType::StreamInfo);
}

// Socket descriptors of this process: the test's peers and the host's connections.
int openSockets()
{
    int sockets = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &fd : fds.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System))
        sockets += QFile::symLinkTarget(fds.filePath(fd)).contains(QLatin1String("socket:")) ? 1 : 0;
    return sockets;
}

} // namespace

class tst_Admission : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void burstIsServedInTurn();
    void pastTheWaitingBoundsIsClosed();
    void waitingFloodEndsAtTheDeadline();
    void waitingCountsTowardsTheDeadline();
    void waitingConnectionIsNotRead();
    void silentAdmittedConnectionsGo_data();
    void silentAdmittedConnectionsGo();
    void fullHostMakesRoomForANewAddress();
    void workersStayBounded_data();
    void workersStayBounded();
};

void tst_Admission::burstIsServedInTurn()
{
    // A burst over the per-address bound of unadmitted connections had all beyond it closed at
    // once; now they wait and are admitted in turn, whatever they sent while they waited.
    LogCapture log;
    NearfieldManagerImpl::Limits limits;
    limits.maxUnadmittedPerAddress = 2;
    Host host(0x5a01, limits);
    Peers peers = connectPeers(host.port, 12);
    QTRY_COMPARE(host.impl->channelCount(), 2);
    QTest::qWait(50);
    QCOMPARE(openCount(peers), 12);
    QCOMPARE(log.count(QStringLiteral("too many unauthenticated connections")), 0);
    for (const auto &peer : peers)
        peer->offer(kToken, 3);
    for (const auto &peer : peers)
        QTRY_VERIFY_WITH_TIMEOUT(admittedOnHost(*host.impl, *peer), 10000);
    QCOMPARE(host.impl->channelCount(), 12);
    QCOMPARE(openCount(peers), 12);
}

void tst_Admission::pastTheWaitingBoundsIsClosed()
{
    // Waiting places are bounded per address and in all; another address keeps its own
    // unadmitted places while the first floods.
    LogCapture log;
    NearfieldManagerImpl::Limits limits;
    limits.maxUnadmittedPerAddress = 1;
    limits.maxWaitingPerAddress = 2;
    limits.maxWaitingTotal = 3;
    Host host(0x5a02, limits);
    Peers first = connectPeers(host.port, 6);
    QTRY_COMPARE(openCount(first), 3);
    QCOMPARE(host.impl->channelCount(), 1);
    QCOMPARE(log.count(QStringLiteral("too many unauthenticated connections, closing ip = 127.0.0.1")), 3);

    Peers second = connectPeers(host.port, 3, QStringLiteral("127.0.0.2"));
    // Its own place at once, the one waiting place left in all, then closed.
    QTRY_COMPARE(host.impl->channelCount(), 2);
    QTRY_COMPARE(openCount(second), 2);
    QVERIFY(second.front()->admittedBy(*host.impl, kToken));
    QVERIFY(second[1]->admittedBy(*host.impl, kToken));
    QVERIFY(first.front()->admittedBy(*host.impl, kToken));
    QCOMPARE(openCount(first), 3);
}

void tst_Admission::waitingFloodEndsAtTheDeadline()
{
    // Connections that never show a token, most of them waiting: each is closed at its
    // admission deadline, waiting or not, and the host's sockets and channels are back.
    constexpr int kDeadlineMs = 600;
    NearfieldManagerImpl::Limits limits;
    limits.maxUnadmittedPerAddress = 2;
    limits.watchdogIntervalMs = kDeadlineMs;
    Host host(0x5a03, limits);
    const int socketsBefore = openSockets();
    Peers peers = connectPeers(host.port, 40);
    QTRY_COMPARE(host.impl->channelCount(), 2);
    for (const auto &peer : peers)
        peer->send(pingFrame(7));
    QTRY_COMPARE_WITH_TIMEOUT(openCount(peers), 0, kDeadlineMs * 3 + 3000);
    QTRY_COMPARE(host.impl->channelCount(), 0);
    peers.clear();
    QTRY_VERIFY(openSockets() <= socketsBefore);
}

void tst_Admission::waitingCountsTowardsTheDeadline()
{
    // The deadline runs from acceptance: a connection that waited half of it for a place has
    // only the other half left once it gets one.
    constexpr int kDeadlineMs = 4000;
    NearfieldManagerImpl::Limits limits;
    limits.maxUnadmittedPerAddress = 1;
    limits.watchdogIntervalMs = kDeadlineMs;
    Host host(0x5a04, limits);
    RawPeer holder(host.port);
    QTRY_COMPARE(host.impl->channelCount(), 1);
    QElapsedTimer clock;
    clock.start();
    RawPeer waiting(host.port);
    QVERIFY(waiting.connected);
    QTest::qWait(kDeadlineMs / 2);
    QCOMPARE(host.impl->channelCount(), 1);
    QVERIFY(holder.admittedBy(*host.impl, kToken));
    QTRY_COMPARE(host.impl->channelCount(), 2);
    QVERIFY(waiting.closedWithin(kDeadlineMs * 2));
    // With a whole deadline of its own once it had a place, it would live half as long again.
    const qint64 lived = clock.elapsed();
    QVERIFY2(lived < kDeadlineMs + kDeadlineMs / 4, qPrintable(QString::number(lived)));
    QVERIFY(holder.isOpen());
}

void tst_Admission::waitingConnectionIsNotRead()
{
    // A waiting connection is only its socket: what its peer sends stays with the system
    // (the socket's own buffer would take a mebibyte of each), and none of it is answered.
    constexpr int kPeers = 8;
    constexpr qint64 kEach = 256 * 1024;
    NearfieldManagerImpl::Limits limits;
    limits.maxUnadmittedPerAddress = 1;
    Host host(0x5a08, limits);
    RawPeer holder(host.port);
    QTRY_COMPARE(host.impl->channelCount(), 1);
    Peers waiting = connectPeers(host.port, kPeers);
    QTest::qWait(50);
    const QByteArray junk = pingFrame(9) + QByteArray(int(kEach), 'x');
    const qint64 before = heldBytes();
    for (const auto &peer : waiting)
        peer->send(junk);
    // Handed to the system, which keeps what the host does not read.
    QTRY_VERIFY(std::all_of(waiting.begin(), waiting.end(),
                            [](const std::unique_ptr<RawPeer> &peer) { return peer->socket.bytesToWrite() == 0; }));
    QTest::qWait(100);
    const qint64 grown = heldBytes() - before;
    QVERIFY2(grown < kEach, qPrintable(QStringLiteral("held memory grew by %1 KiB").arg(grown / 1024)));
    for (const auto &peer : waiting)
        QCOMPARE(peer->socket.bytesAvailable(), qint64(0));
    QCOMPARE(host.impl->channelCount(), 1);
    QCOMPARE(openCount(waiting), kPeers);
}

void tst_Admission::silentAdmittedConnectionsGo_data()
{
    QTest::addColumn<int>("pingEveryMs");
    QTest::addColumn<bool>("download");
    QTest::addColumn<bool>("kept");
    QTest::newRow("silent") << 0 << false << false;
    QTest::newRow("pings") << 150 << false << true;
    // Quiet, as a paused transfer is on both sides: closing would fail it.
    QTest::newRow("download under way") << 0 << true << true;
}

void tst_Admission::silentAdmittedConnectionsGo()
{
    // Admitted connections that never sent a frame again held their places for ever: 512 of
    // them locked every other peer out.
    QFETCH(int, pingEveryMs);
    QFETCH(bool, download);
    QFETCH(bool, kept);
    constexpr int kIdleMs = 1000;
    NearfieldManagerImpl::Limits limits;
    limits.idleDeadlineMs = kIdleMs;
    Host host(0x5a05, limits);
    QTemporaryDir downloads;
    host.manager.setDownloadPath(downloads.path());
    RawPeer peer(host.port);
    QVERIFY(peer.admittedBy(*host.impl, kToken));
    if (download) {
        peer.send(downloadRequestFrame(0x5a51));
        const Device self{QString(), peer.socket.localAddress().toString(), {peer.socket.localPort()}};
        QTRY_VERIFY(host.impl->findChannel(self, false) && host.impl->findChannel(self, false)->hasTasks());
    }
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < kIdleMs * 3 && peer.isOpen()) {
        if (pingEveryMs > 0)
            peer.send(pingFrame(100 + clock.elapsed()));
        QTest::qWait(pingEveryMs > 0 ? pingEveryMs : 50);
    }
    QCOMPARE(peer.isOpen(), kept);
    if (!kept)
        QVERIFY2(clock.elapsed() >= kIdleMs - 50, qPrintable(QString::number(clock.elapsed())));
    QTRY_COMPARE(host.impl->channelCount(), kept ? 1 : 0);
}

void tst_Admission::fullHostMakesRoomForANewAddress()
{
    // With every place taken by a few addresses, a new address was refused for as long as they
    // stayed. Now the busiest address's longest silent connection makes room; an address that
    // is itself the busiest, and connections not yet silent long enough, are still refused.
    LogCapture log;
    NearfieldManagerImpl::Limits limits;
    constexpr int kMinIdleMs = 1000;
    limits.maxAdmittedTotal = 4;
    limits.minIdleForEvictionMs = kMinIdleMs;
    Host host(0x5a06, limits);
    Peers busy = connectPeers(host.port, 3);
    for (const auto &peer : busy)
        QVERIFY(peer->admittedBy(*host.impl, kToken));
    RawPeer other(host.port, QStringLiteral("127.0.0.2"));
    QVERIFY(other.admittedBy(*host.impl, kToken));

    RawPeer tooSoon(host.port, QStringLiteral("127.0.0.3"));
    QVERIFY(tooSoon.closedWithin(3000));
    QCOMPARE(openCount(busy), 3);

    // The first and last of the busy address stay alive; the middle one falls silent.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < kMinIdleMs + 300) {
        busy.front()->send(pingFrame(200 + clock.elapsed()));
        busy.back()->send(pingFrame(300 + clock.elapsed()));
        QTest::qWait(100);
    }
    RawPeer newcomer(host.port, QStringLiteral("127.0.0.3"));
    QVERIFY(newcomer.admittedBy(*host.impl, kToken));
    QVERIFY(busy[1]->closedWithin(3000));
    QVERIFY(busy.front()->isOpen() && busy.back()->isOpen() && other.isOpen());
    QCOMPARE(log.count(QStringLiteral("making room for ip = 127.0.0.3")), 1);
    QCOMPARE(host.impl->channelCount(), 4);

    // Now 127.0.0.1 holds two and the others one each: a second from .2 finds no address
    // busier than itself by two, however long the others have been silent.
    QTest::qWait(kMinIdleMs + 200);
    RawPeer refused(host.port, QStringLiteral("127.0.0.2"));
    QVERIFY(refused.closedWithin(3000));
    QCOMPARE(host.impl->channelCount(), 4);
}

void tst_Admission::workersStayBounded_data()
{
    QTest::addColumn<int>("connections");
    QTest::newRow("50") << 50;
    QTest::newRow("500") << 500;
}

void tst_Admission::workersStayBounded()
{
    // Each connection started four workers of its own: 500 connections made 2000 threads.
    QFETCH(int, connections);
    NearfieldManagerImpl::Limits limits;
    limits.maxUnadmittedPerAddress = 64;
    limits.maxAdmittedPerAddress = 64;
    Host host(0x5a07, limits);
    const int before = settledThreadCount();
    const std::shared_ptr<ThreadPoolManager> pool = host.impl->getThreadPoolManager();
    Peers peers;
    for (int i = 0; i < connections; ++i) {
        // Spread over addresses, 50 each, so the per-address bounds are not what is tested.
        peers.push_back(std::make_unique<RawPeer>(host.port, QStringLiteral("127.0.1.%1").arg(1 + i / 50)));
        QVERIFY(peers.back()->connected);
        // A ping makes the peer's version known, and with it the block reader.
        peers.back()->send(pingFrame(1));
        peers.back()->offer(kToken, 3, 2);
        // The listener accepts on the event loop; its backlog is short.
        if (i % 20 == 19)
            QTest::qWait(5);
    }
    for (const auto &peer : peers)
        QTRY_VERIFY_WITH_TIMEOUT(admittedOnHost(*host.impl, *peer), 20000);
    QCOMPARE(host.impl->channelCount(), connections);
    const int grown = processThreadCount() - before;
    fprintf(stderr, "%d connections: %d threads more, pool holds %d, bound %d\n", connections, grown,
            pool->threadCount(), pool->threadBound());
    QVERIFY2(pool->threadCount() <= pool->threadBound(), qPrintable(QString::number(pool->threadCount())));
    QVERIFY2(grown <= pool->threadBound(), qPrintable(QString::number(grown)));
    peers.clear();
    QTRY_COMPARE_WITH_TIMEOUT(host.impl->channelCount(), 0, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(processThreadCount() <= before, 20000);
}

QTEST_GUILESS_MAIN(tst_Admission)
#include "tst_admission.moc"
