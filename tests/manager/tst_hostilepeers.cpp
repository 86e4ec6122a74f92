// Peers that behave badly on purpose, as raw sockets speaking the wire against one manager: each
// costs the host bounded memory, connections and checks, and a well-behaved peer is served
// meanwhile. The watchdogs run at injected intervals.
#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/core/AuthInfo_p.h"
#include "nearfield/core/FileData.h"
#include "nearfield/core/FileDataImpl_p.h"
#include "nearfield/core/FileTransferReply.h"
#include "nearfield/core/IAuthHandlerDelegate.h"
#include "nearfield/core/MessageData.h"
#include "nearfield/core/MessageDataImpl_p.h"
#include "nearfield/core/MessageReply.h"
#include "nearfield/core/NearFieldManager.h"
#include "nearfield/core/NearfieldHandlerManager.h"
#include "nearfield/core/NearfieldJson_p.h"
#include "nearfield/core/SeedCreator_p.h"
#include "nearfield/manager/NearFieldManagerAccess_p.h"
#include "nearfield/manager/NearfieldManagerImpl.h"
#include "nearfield/transfer/ChannelFileControllers.h"
#include "nearfield/transfer/FileWriteController.h"

#include "nearfield/connection/SendOrderQueue.h"
#include "nearfield/connection/SocketReciveController.h"

#include "FileBytes.h"
#include "LogCapture.h"
#include "ManagerPeer.h"
#include "MemoryFigures.h"
#include "PlainFrames.h"
#include "RawPeer.h"
#include "ReplyTypes.h"
#include "WorkerGate.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace Nearfield;

namespace {

const QString kToken = QStringLiteral("Rk7vQ2mX9pL4sT1w");
const QMap<QString, QVariant> kSettings{{QStringLiteral("LocalAuthToken"), kToken},
                                        {QStringLiteral("LocalAuthSecretKey"),
                                         QStringLiteral("b3N9xK2qW7eR5tY1uI8oP4aS6dF0gH3j")}};
constexpr qint64 kMiB = 1024 * 1024;
constexpr qint64 kDefaultCap = NearfieldManagerImpl::Limits{}.queueCapBytes;

// What a peer receives is not recorded: the floods' replies would count as the host's memory.
struct Peer : ManagerPeer
{
    explicit Peer(quint16 seed, const NearfieldManagerImpl::Limits &limits = {})
        : ManagerPeer(seed, ManagerPeerConfig{kSettings, limits, true, false})
    {
    }
};

// A conforming peer connects with the local delegate, sends one message and sees it acknowledged.
bool servesWellBehavedPeer(quint16 port)
{
    Peer client(0x7e01);
    const Device device{QStringLiteral("host"), QStringLiteral("127.0.0.1"), {port}};
    if (!connectManager(client, port))
        return false;
    MessageData data;
    data.setEventData(QStringLiteral("still served"));
    client.manager.sendData(data, {device});
    return QTest::qWaitFor(
        [&] {
            for (const QList<QVariant> &arguments : client.messagesSent)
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

// The host's end of a raw peer's connection.
std::shared_ptr<ConnectChannel> channelOf(Peer &server, const RawPeer &peer)
{
    const Device self{QString(), peer.socket.localAddress().toString(), {peer.socket.localPort()}};
    return server.impl()->findChannel(self, false);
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

// A conforming peer on 127.0.0.1 sends the host one file, and it arrives whole.
bool servesWellBehavedSender(quint16 port, const QString &downloads)
{
    QTemporaryDir sourceDir;
    const QString source = sourceDir.filePath(QStringLiteral("served.bin"));
    QFile file(source);
    const QByteArray content(5000, 's');
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return false;
    file.close();
    registerReplyTypes();
    Peer client(0x7e02);
    const Device device{QStringLiteral("host"), QStringLiteral("127.0.0.1"), {port}};
    if (!connectManager(client, port))
        return false;
    FileData data;
    data.setFilePath(source);
    data.setIsSender(true);
    if (client.manager.sendFile(data, {device}) == 0)
        return false;
    int status = -1;
    const bool ended = QTest::qWaitFor(
        [&] {
            for (const QList<QVariant> &arguments : client.sent)
                status = arguments.at(0).value<FileTransferReply>().getTransferFileStatus();
            return status == FileFinished || status == FileFailed;
        },
        10000);
    if (!ended)
        return false;
    QFile received(QDir(downloads).filePath(QStringLiteral("served.bin")));
    return status == FileFinished && received.open(QIODevice::ReadOnly) && received.readAll() == content;
}

QByteArray operateFrame(qint64 taskId, AdaptType type, const QString &fileId, qint64 length)
{
    FileDataImpl data;
    NearFileInfo info;
    info.ownerId = QStringLiteral("owner-") + fileId;
    info.fileId = fileId;
    info.fileLength = length;
    data.setFileInfo(info);
    return plainFrame(ProtocolType::Common, taskId, data.toJsonBytes(), type);
}

// Raw peers that each hold downloads on the host, with the file ids they asked for.
struct Holders
{
    struct Holder
    {
        std::unique_ptr<RawPeer> peer;
        std::shared_ptr<FileWriteController> writer;
        QStringList fileIds;
    };

    bool admit(quint16 port, const QString &from, const NearfieldManagerImpl &host)
    {
        Holder holder;
        holder.peer = std::make_unique<RawPeer>(port, from, 0);
        if (!holder.peer->admittedBy(host, kToken))
            return false;
        RawPeer &peer = *holder.peer;
        QObject::connect(&peer.socket, &QTcpSocket::readyRead, &peer.socket, [&peer] { peer.socket.readAll(); });
        const Device self{QString(), peer.socket.localAddress().toString(), {peer.socket.localPort()}};
        const std::shared_ptr<ConnectChannel> channel = host.findChannel(self, false);
        if (!channel || !fileWriteControllerOf(channel))
            return false;
        holder.writer = fileWriteControllerOf(channel);
        all.push_back(std::move(holder));
        return true;
    }

    void request(Holder &holder, int count, qint64 length)
    {
        QByteArray frames;
        for (int i = 0; i < count; ++i) {
            // Decimal, as a block's header carries it.
            const QString fileId = QString::number(qint64(holder.peer->socket.localPort()) * 1000 + holder.fileIds.size());
            frames += fileRequestFrame(7000 + holder.fileIds.size(), fileId, fileId + QStringLiteral(".bin"), length);
            holder.fileIds.append(fileId);
        }
        holder.peer->send(frames);
    }

    int registered() const
    {
        int count = 0;
        for (const Holder &holder : all)
            for (const QString &fileId : holder.fileIds)
                count += holder.writer->findFileInfoByFileId(fileId, nullptr) ? 1 : 0;
        return count;
    }

    int parked() const
    {
        int count = 0;
        for (const Holder &holder : all)
            for (const QString &fileId : holder.fileIds)
                count += holder.writer->isParked(fileId) ? 1 : 0;
        return count;
    }

    std::vector<Holder> all;
};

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
    void blocksForOpenDownloadsOutrunTheDisk();
    void hostMessagesToPeerThatNeverReads();
    void echoingHostAndPeerThatNeverReads();
    void heldDownloadsGiveBackPlaces_data();
    void heldDownloadsGiveBackPlaces();
    void placesSharedByAddress();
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
    QVERIFY(peer.admittedBy(*server.impl(), kToken));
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
    QTRY_COMPARE(server.impl()->channelCount(), 1);
    QElapsedTimer timer;
    timer.start();
    if (!sends.isEmpty())
        peer.send(sends);
    QVERIFY(peer.closedWithin(3000));
    QVERIFY(timer.elapsed() >= std::min(watchdogMs, 3000) - 50 || watchdogMs > 3000);
    QTRY_COMPARE(server.impl()->channelCount(), 0);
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
        return peers.back()->admittedBy(*server.impl(), kToken);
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
    QCOMPARE(server.impl()->channelCount(), 3);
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
    QVERIFY(peer.admittedBy(*server.impl(), kToken));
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
    const int maxDownloads = FileWriteController::maxDownloads;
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
    // The connection's own bound, above the share of one address.
    NearfieldManagerImpl::Limits limits;
    limits.maxOpenDownloadsPerAddress = FileWriteController::maxDownloads;
    Peer server(0x7d08, limits);
    server.manager.setDownloadPath(downloads);
    const quint16 port = server.manager.startService(0);
    RawPeer peer(port);
    QVERIFY(peer.admittedBy(*server.impl(), kToken));
    // The count is what is bounded here: the watchdog that closes downloads no block follows
    // would free their places during a long run.
    const Device self{QString(), peer.socket.localAddress().toString(), {peer.socket.localPort()}};
    const std::shared_ptr<ConnectChannel> channel = server.impl()->findChannel(self, false);
    QVERIFY(channel && fileWriteControllerOf(channel));
    fileWriteControllerOf(channel)->setBlockTimeoutMs(10 * 60 * 1000);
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
    QVERIFY(peer.admittedBy(*server.impl(), kToken));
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

void tst_HostilePeers::blocksForOpenDownloadsOutrunTheDisk()
{
    // The peer streams blocks for downloads it opened while the host's disk stands still: the
    // 65th waiting block used to fail its download. Now the host stops reading the peer, the
    // blocks it holds stay bounded, and once the disk moves again every byte is written.
    QTemporaryDir downloads;
    Peer server(0x7d0a);
    server.manager.setDownloadPath(downloads.path());
    QSignalSpy received(&server.manager, &NearFieldManager::reciveFileStateChange);
    const quint16 port = server.manager.startService(0);
    RawPeer peer(port);
    QVERIFY(peer.admittedBy(*server.impl(), kToken));
    QObject::connect(&peer.socket, &QTcpSocket::readyRead, [&peer] { peer.socket.readAll(); });
    const std::shared_ptr<ConnectChannel> channel = channelOf(server, peer);
    QVERIFY(channel);
    const std::shared_ptr<FileWriteController> writer = fileWriteControllerOf(channel);

    const int files = 4;
    const int blocksPerFile = 400;
    const int blockBytes = 32 * 1024;
    QList<QByteArray> contents;
    for (int i = 0; i < files; ++i) {
        contents.append(patternBytes(qint64(blocksPerFile) * blockBytes, 40 + i));
        const QString fileId = QString::number(55500 + i);
        peer.send(fileRequestFrame(8000 + i, fileId, QStringLiteral("open%1.bin").arg(i), contents.last().size()));
        QTRY_VERIFY(writer->findFileInfoByFileId(fileId, nullptr));
    }
    // Block n belongs to file n % files: the downloads take turns, as a sender's do.
    const auto block = [&](int n) {
        const int file = n % files;
        const qint64 offset = qint64(n / files) * blockBytes;
        const QString fileId = QString::number(55500 + file);
        return blockFrame(9000 + n, fileId, QStringLiteral("owner-") + fileId, offset,
                          contents.at(file).mid(int(offset), blockBytes));
    };
    const int total = files * blocksPerFile;
    // What can be in flight: the writer's bound, the packages cut before reading stopped, and the
    // one being cut.
    const qint64 bound = FileWriteController::maxPendingBlocks + SocketReciveController::kMaxUnhandledPackages + 1;
    PeakSampler pending([&] { return qint64(writer->pendingBlockCount()); }, 1);
    const qint64 before = heldBytes();
    int sent = 0;
    {
        WorkerGate stalled(testing::writerThread(*writer));
        sent = flood(peer, block, total, 3000);
        // Less what this side holds itself, the frames its socket has not written yet.
        const qint64 grown = heldBytes() - before - peer.socket.bytesToWrite();
        const QString grew = QStringLiteral("%1 of %2 blocks of 32 KiB sent, at most %3 waiting, held memory grew by %4 KiB")
                                 .arg(sent)
                                 .arg(total)
                                 .arg(pending.take())
                                 .arg(grown / 1024);
        fprintf(stderr, "%s\n", qPrintable(grew));
        QVERIFY2(sent < total, qPrintable(grew));
        QVERIFY(channel->getReciveController()->isReadingPausedForDisk());
        QVERIFY(writer->isDiskBacklogged());
        QVERIFY2(pending.take() <= bound, qPrintable(grew));
        QVERIFY2(grown < bound * (blockBytes + 4096) + 16 * kMiB, qPrintable(grew));
        for (const QList<QVariant> &arguments : received)
            QVERIFY(arguments.at(0).value<FileTransferReply>().getTransferFileStatus() != FileFailed);
    }
    sent += flood(peer, [&](int n) { return block(sent + n); }, total - sent, 30000);
    QCOMPARE(sent, total);
    const auto finished = [&](int file) {
        for (const QList<QVariant> &arguments : received) {
            const auto reply = arguments.at(0).value<FileTransferReply>();
            if (reply.getFileId() == QString::number(55500 + file) && reply.getTransferFileStatus() == FileFinished)
                return reply.getFilePath();
        }
        return QString();
    };
    for (int i = 0; i < files; ++i) {
        QTRY_VERIFY_WITH_TIMEOUT(!finished(i).isEmpty(), 20000);
        QFile copy(finished(i));
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QVERIFY(copy.readAll() == contents.at(i));
    }
    QVERIFY(pending.take() <= bound);
    QVERIFY(!channel->getReciveController()->isReadingPaused());
    QVERIFY(peer.isOpen());
}

void tst_HostilePeers::hostMessagesToPeerThatNeverReads()
{
    // The host sends large messages to an admitted peer that never reads: they used to pile up
    // in the send queue, uncounted (a host answering each message grew by gigabytes). Now the
    // queue holds at most its cap and one message, the rest wait unbuilt and fail with their
    // time-out, and another peer is served meanwhile.
    NearfieldManagerImpl::Limits limits;
    Peer server(0x7d0b, limits);
    const quint16 port = server.manager.startService(0);
    RawPeer peer(port);
    QVERIFY(peer.admittedBy(*server.impl(), kToken));
    const std::shared_ptr<ConnectChannel> channel = channelOf(server, peer);
    QVERIFY(channel);
    const Device rawDevice{QStringLiteral("raw"), peer.socket.localAddress().toString(), {peer.socket.localPort()}};

    MessageData message;
    message.setEventData(QString(512 * 1024, QLatin1Char('m')));
    message.setTimeout(4000);
    MessageDataImpl built;
    built.setEventData(message.getEventData());
    const qint64 onePackage = SendOrderQueue::kPackageOverhead + PackageHeaderLength + built.toJsonBytes().size() + 64;
    PeakSampler queued([&] { return channel->queuedBytes(); }, 1);
    const qint64 before = heldBytes();
    const int count = 1200;
    QSet<qint64> ids;
    for (int i = 0; i < count; ++i) {
        ids.insert(server.manager.sendData(message, {rawDevice}));
        if (i % 50 == 0)
            QCoreApplication::processEvents();
    }
    QTRY_VERIFY(queued.take() > limits.queueCapBytes / 2);
    const qint64 grown = heldBytes() - before;
    const QString grew = QStringLiteral("%1 messages of 512 KiB, at most %2 KiB queued, held memory grew by %3 KiB")
                             .arg(count)
                             .arg(queued.take() / 1024)
                             .arg(grown / 1024);
    fprintf(stderr, "%s\n", qPrintable(grew));
    QVERIFY2(queued.take() <= limits.queueCapBytes + onePackage, qPrintable(grew));
    // The messages add up to 600 MiB.
    QVERIFY2(grown < 64 * kMiB, qPrintable(grew));
    QVERIFY(channel->getReciveController()->isReadingPaused());
    QVERIFY(servesWellBehavedPeer(port));

    // None reaches the peer; each ends with 4 once its time-out has passed.
    QMap<qint64, int> last;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            last.clear();
            for (const QList<QVariant> &arguments : server.messagesSent) {
                const auto reply = arguments.at(0).value<MessageReply>();
                if (ids.contains(reply.getTaskId()))
                    last.insert(reply.getTaskId(), reply.getResult());
            }
            return last.size() == count && last.values().count(MessageNotWritten) == count;
        }(),
        20000);
    QVERIFY(queued.take() <= limits.queueCapBytes + onePackage);
}

void tst_HostilePeers::echoingHostAndPeerThatNeverReads()
{
    // A host that answers every message with one of its own, and a peer that sends large
    // messages and never reads: the host's answers used to pile up uncounted while the peer was
    // still read (the host grew from tens of megabytes to gigabytes). Now the answers that find
    // no room wait unbuilt, and meanwhile the peer is not read.
    Peer server(0x7d0c);
    QObject echo;
    QObject::connect(&server.manager, &NearFieldManager::reciveMessageStateChange, &echo, [&](const MessageReply &reply) {
        MessageData answer;
        answer.setEventData(reply.getEventData());
        answer.setTimeout(20000);
        server.manager.sendData(answer, {Device{QStringLiteral("peer"), reply.getIp(), {reply.getPort()}}});
    });
    const quint16 port = server.manager.startService(0);
    RawPeer peer(port);
    QVERIFY(peer.admittedBy(*server.impl(), kToken));
    const std::shared_ptr<ConnectChannel> channel = channelOf(server, peer);
    QVERIFY(channel);
    MessageDataImpl message;
    message.setEventData(QString(512 * 1024, QLatin1Char('e')));
    const QByteArray body = message.toJsonBytes();
    const qint64 onePackage = SendOrderQueue::kPackageOverhead + PackageHeaderLength + body.size() + 64;
    PeakSampler queued([&] { return channel->queuedBytes(); }, 1);
    const qint64 before = heldBytes();

    // One frame at a time, so that what this side holds stays small.
    const int count = 1200;
    int sent = 0;
    QElapsedTimer timer;
    timer.start();
    while (sent < count && timer.elapsed() < 4000 && peer.isOpen()) {
        if (peer.socket.bytesToWrite() < kMiB)
            peer.socket.write(messageFrame(20000 + sent++, body));
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    const qint64 grown = heldBytes() - before - peer.socket.bytesToWrite();
    const QString grew = QStringLiteral("%1 of %2 messages of 512 KiB taken, at most %3 KiB queued, held memory grew by %4 KiB")
                             .arg(sent)
                             .arg(count)
                             .arg(queued.take() / 1024)
                             .arg(grown / 1024);
    fprintf(stderr, "%s\n", qPrintable(grew));
    QVERIFY2(sent < count, qPrintable(grew));
    QVERIFY(channel->getReciveController() && channel->getReciveController()->isReadingPaused());
    QVERIFY2(queued.take() <= kDefaultCap + onePackage, qPrintable(grew));
    QVERIFY2(grown < 96 * kMiB, qPrintable(grew));
    QVERIFY(servesWellBehavedPeer(port));
}

void tst_HostilePeers::heldDownloadsGiveBackPlaces_data()
{
    QTest::addColumn<bool>("paused");
    QTest::newRow("paused by their sender") << true;
    QTest::newRow("one block now and then for one of them") << false;
}

void tst_HostilePeers::heldDownloadsGiveBackPlaces()
{
    // Two connections held every download place of the process, their downloads paused by
    // their sender or kept alive by a block for one of them every while: every other peer's
    // file was refused for as long as they liked.
    QFETCH(bool, paused);
    QTemporaryDir downloads;
    NearfieldManagerImpl::Limits limits;
    limits.maxOpenDownloadsPerAddress = FileWriteController::maxDownloads;
    Peer server(0x7d0a, limits);
    server.manager.setDownloadPath(downloads.path());
    const quint16 port = server.manager.startService(0);
    Holders holders;
    const int perConnection = FileWriteController::maxDownloads;
    const qint64 length = 1000;
    for (const QString &from : {QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.3")}) {
        QVERIFY(holders.admit(port, from, *server.impl()));
        // Ten trickled blocks to a deadline, so a loaded machine's late timer does not end the one kept up.
        holders.all.back().writer->setBlockTimeoutMs(paused ? 10 * 60 * 1000 : 1000);
        holders.all.back().writer->setPausedBoundsMs(300, 4000);
        holders.request(holders.all.back(), perConnection, length);
    }
    QTRY_COMPARE_WITH_TIMEOUT(holders.registered(), 2 * perConnection, 10000);

    QTimer trickle;
    qint64 offset = 0;
    if (paused) {
        for (Holders::Holder &holder : holders.all) {
            QByteArray frames;
            for (int i = 0; i < holder.fileIds.size(); ++i)
                frames += operateFrame(8000 + i, AdaptType::StreamPause, holder.fileIds.at(i), length);
            holder.peer->send(frames);
        }
        QTRY_COMPARE_WITH_TIMEOUT(holders.parked(), 2 * perConnection, 10000);
    } else {
        QObject::connect(&trickle, &QTimer::timeout, [&] {
            for (Holders::Holder &holder : holders.all)
                holder.peer->send(blockFrame(9000 + offset, holder.fileIds.first(), QStringLiteral("owner-") + holder.fileIds.first(),
                                             offset, QByteArray(1, 't')));
            offset = qMin(offset + 1, length - 2);
        });
        trickle.start(100);
        QTRY_COMPARE_WITH_TIMEOUT(holders.registered(), 2, 30000);
    }
    QVERIFY(servesWellBehavedSender(port, downloads.path()));
    QVERIFY(servesWellBehavedPeer(port));
    trickle.stop();

    Holders::Holder &first = holders.all.front();
    const QString resumed = first.fileIds.first();
    if (paused) {
        // A resume takes a place again, and the download goes on to its end.
        first.peer->send(operateFrame(8500, AdaptType::StreamContinue, resumed, length));
        QTRY_VERIFY(!first.writer->isParked(resumed));
        first.peer->send(blockFrame(8501, resumed, QStringLiteral("owner-") + resumed, 0, QByteArray(int(length), 'r')));
        QTRY_VERIFY(!first.writer->findFileInfoByFileId(resumed, nullptr));
        QCOMPARE(QFileInfo(downloads.filePath(resumed + QStringLiteral(".bin"))).size(), length);
        // Past the longer bound the others fail; a resume then finds nothing, and the partial
        // files stay.
        QTRY_COMPARE_WITH_TIMEOUT(holders.registered(), 0, 10000);
        const QString late = first.fileIds.at(1);
        first.peer->send(operateFrame(8502, AdaptType::StreamContinue, late, length));
        QTest::qWait(200);
        QVERIFY(!first.writer->findFileInfoByFileId(late, nullptr));
        QVERIFY(QFile::exists(downloads.filePath(QStringLiteral(".") + late + QStringLiteral(".bin.nfpart"))));
    } else {
        // The one its blocks reach is still there.
        QVERIFY(first.writer->findFileInfoByFileId(resumed, nullptr));
    }
    for (const Holders::Holder &holder : holders.all)
        QVERIFY(holder.peer->isOpen());
}

void tst_HostilePeers::placesSharedByAddress()
{
    // One address takes at most its share of the process's places, on however many
    // connections; another address still gets one.
    LogCapture log({QStringLiteral("too many downloads from one address")});
    QTemporaryDir downloads;
    Peer server(0x7d0b);
    server.manager.setDownloadPath(downloads.path());
    const quint16 port = server.manager.startService(0);
    const int share = NearfieldManagerImpl::Limits().maxOpenDownloadsPerAddress;
    Holders holders;
    for (int i = 0; i < 2; ++i) {
        QVERIFY(holders.admit(port, QStringLiteral("127.0.0.2"), *server.impl()));
        holders.all.back().writer->setBlockTimeoutMs(10 * 60 * 1000);
        holders.request(holders.all.back(), share * 3 / 4, 1000);
    }
    QTRY_COMPARE_WITH_TIMEOUT(log.count(QStringLiteral("too many downloads from one address")), share / 2, 10000);
    QCOMPARE(holders.registered(), share);
    QVERIFY(holders.admit(port, QStringLiteral("127.0.0.3"), *server.impl()));
    holders.request(holders.all.back(), 1, 1000);
    QTRY_COMPARE(holders.registered(), share + 1);
    QVERIFY(servesWellBehavedSender(port, downloads.path()));
}

QTEST_GUILESS_MAIN(tst_HostilePeers)
#include "tst_hostilepeers.moc"
