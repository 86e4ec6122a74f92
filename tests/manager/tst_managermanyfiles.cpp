// Many files from one manager to another at once: the blocks in flight on a connection, the
// files beyond what the peer holds open waiting their turn, and the send rate.
#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/core/FileTransferReply.h"
#include "nearfield/core/NearFieldManager.h"
#include "nearfield/core/TransferSizes_p.h"
#include "nearfield/transfer/AckRespondBlockSendStrategy.h"
#include "nearfield/transfer/ChannelFileControllers.h"
#include "nearfield/transfer/FileTransferController.h"
#include "nearfield/transfer/FileWriteController.h"

#include "FileBytes.h"
#include "JoinedPeers.h"
#include "PlainFrames.h"
#include "RawPeer.h"
#include "ReplyTypes.h"
#include "WorkerGate.h"

#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QtTest>

#include <memory>

using namespace Nearfield;

namespace {

const QMap<QString, QVariant> kSettings{{QStringLiteral("LocalAuthToken"), QStringLiteral("Rk4wP9zT2mX7qL1v")},
                                        {QStringLiteral("LocalAuthSecretKey"),
                                         QStringLiteral("n8B3vC6xZ1aS4dF7gH0jK2lQ5wE9rT3y")},
                                        {QStringLiteral("ResumeFileKey"), QStringLiteral("5e1a9c3f7b2d6e0a4c8f1b5d9e3a7c2f")}};

// The size of each of the hundred files on a slow disk: two blocks, as 1 MiB has, in less of
// the suite's time; NEARFIELD_MANY_FILES_SIZE sets another (1048576 for the full case).
qint64 slowDiskFileSize()
{
    const qint64 fromEnvironment = qEnvironmentVariableIntValue("NEARFIELD_MANY_FILES_SIZE");
    return fromEnvironment > 0 ? fromEnvironment : 600 * 1024;
}

// The last status of every file id a spy saw.
QHash<QString, int> lastStatuses(const QSignalSpy &spy)
{
    QHash<QString, int> last;
    for (int i = 0; i < spy.count(); ++i) {
        const FileTransferReply reply = replyAt(spy, i);
        last.insert(reply.getFileId(), reply.getTransferFileStatus());
    }
    return last;
}

bool isEnd(int status)
{
    return status == FileFinished || status == FileFailed;
}

// Whether every one of the files has ended on that side.
bool allEnded(const QSignalSpy &spy, const QStringList &fileIds)
{
    const QHash<QString, int> last = lastStatuses(spy);
    for (const QString &fileId : fileIds) {
        if (!isEnd(last.value(fileId, -1)))
            return false;
    }
    return true;
}

int countStatus(const QSignalSpy &spy, int status)
{
    int count = 0;
    for (int i = 0; i < spy.count(); ++i)
        count += replyAt(spy, i).getTransferFileStatus() == status ? 1 : 0;
    return count;
}

// Writes count files of size bytes at a and sends them all in order; their file ids, empty
// when a send was refused.
QStringList sendMany(JoinedPeers &peers, int count, qint64 size, QList<QByteArray> *contents)
{
    QStringList fileIds;
    for (int i = 0; i < count; ++i) {
        contents->append(patternBytes(size, 300 + i));
        const QString name = QStringLiteral("many%1.bin").arg(i);
        if (!writeFile(peers.sourcePath(name), contents->last()))
            return {};
        fileIds.append(peers.sendWritten(name));
        if (fileIds.last().isEmpty())
            return {};
    }
    return fileIds;
}

// Every file arrived whole on b, under the name of its own download.
bool allArrived(const JoinedPeers &peers, const QStringList &fileIds, const QList<QByteArray> &contents, QString *why)
{
    for (int i = 0; i < fileIds.size(); ++i) {
        const QList<FileTransferReply> replies = repliesOf(peers.b.received, fileIds.at(i));
        if (replies.isEmpty() || replies.last().getTransferFileStatus() != FileFinished) {
            *why = QStringLiteral("file %1 did not finish").arg(i);
            return false;
        }
        if (readFile(replies.last().getFilePath()) != contents.at(i)) {
            *why = QStringLiteral("file %1 differs").arg(i);
            return false;
        }
    }
    return true;
}

int openDescriptors()
{
    return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size();
}

FileData byOwner(const QString &ownerId)
{
    FileData data;
    data.setOwnerId(ownerId);
    data.setIsSender(true);
    return data;
}

} // namespace

class tst_ManagerManyFiles : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void manyFilesOnASlowDisk_data();
    void manyFilesOnASlowDisk();
    void filesBeyondThePlacesWaitTheirTurn_data();
    void filesBeyondThePlacesWaitTheirTurn();
    void waitingFilesPauseAndCancelByOwnerId();
    void peerThatNeverAcknowledgesGetsTheWindow();
    void rateBetweenTwoManagers();
};

void tst_ManagerManyFiles::initTestCase()
{
    registerReplyTypes();
}

void tst_ManagerManyFiles::manyFilesOnASlowDisk_data()
{
    QTest::addColumn<bool>("encrypt");
    QTest::addColumn<bool>("slowDisk");
    QTest::addColumn<qint64>("size");
    // A hundred files in rotation used to put more blocks before the receiver's disk than it
    // holds, and it failed the ones past its bound.
    for (int run = 0; run < 20; ++run) {
        const bool encrypt = run % 2 == 1;
        QTest::newRow(qPrintable(QStringLiteral("run %1, %2").arg(run).arg(encrypt ? "enciphered" : "plain")))
            << encrypt << true << slowDiskFileSize();
    }
    QTest::newRow("the test directory's disk as it is, 1 MiB each") << false << false << qint64(1024 * 1024);
}

void tst_ManagerManyFiles::manyFilesOnASlowDisk()
{
    QFETCH(bool, encrypt);
    QFETCH(bool, slowDisk);
    QFETCH(qint64, size);
    JoinedPeers peers(kSettings);
    QVERIFY(peers.isReady());
    peers.encrypt = encrypt;
    std::unique_ptr<SlowedWorker> slowed;
    if (slowDisk)
        slowed = std::make_unique<SlowedWorker>(testing::writerThread(*fileWriteControllerOf(peers.channelOfB())), 50, 100);
    QList<QByteArray> contents;
    const QStringList fileIds = sendMany(peers, 100, size, &contents);
    QCOMPARE(fileIds.size(), 100);
    QTRY_VERIFY_WITH_TIMEOUT(allEnded(peers.a.sent, fileIds) && allEnded(peers.b.received, fileIds), 60000);
    const int failed = countStatus(peers.a.sent, FileFailed) + countStatus(peers.b.received, FileFailed);
    qInfo("failed reports: %d", failed);
    QCOMPARE(failed, 0);
    QString why;
    QVERIFY2(allArrived(peers, fileIds, contents, &why), qPrintable(why));
}

void tst_ManagerManyFiles::filesBeyondThePlacesWaitTheirTurn_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<qint64>("size");
    // Every request left at once: the receiver refused the ones past the downloads it holds
    // open for a peer, and each send held its source open from its digest on.
    QTest::newRow("1000 files of 4 KiB") << 1000 << qint64(4096);
    QTest::newRow("300 files of 100 KiB") << 300 << qint64(100 * 1024);
}

void tst_ManagerManyFiles::filesBeyondThePlacesWaitTheirTurn()
{
    QFETCH(int, count);
    QFETCH(qint64, size);
    JoinedPeers peers(kSettings);
    QVERIFY(peers.isReady());
    const std::shared_ptr<FileTransferController> reader = fileTransferControllerOf(peers.toB);
    const int idleDescriptors = openDescriptors();
    int mostPlaced = 0;
    int mostDescriptors = idleDescriptors;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, &sampler, [&] {
        mostPlaced = qMax(mostPlaced, reader->placedCount());
        mostDescriptors = qMax(mostDescriptors, openDescriptors());
    });
    sampler.start(2);
    QList<QByteArray> contents;
    const QStringList fileIds = sendMany(peers, count, size, &contents);
    QCOMPARE(fileIds.size(), count);
    const bool someWaited = reader->waitingCount() > 0;
    QTRY_VERIFY_WITH_TIMEOUT(allEnded(peers.a.sent, fileIds) && allEnded(peers.b.received, fileIds), 60000);
    sampler.stop();
    QCOMPARE(countStatus(peers.a.sent, FileFailed) + countStatus(peers.b.received, FileFailed), 0);
    QString why;
    QVERIFY2(allArrived(peers, fileIds, contents, &why), qPrintable(why));
    QVERIFY(someWaited);
    QCOMPARE(mostPlaced, FileTransferController::defaultMaxOpenFiles);
    QCOMPARE(reader->placedCount() + reader->waitingCount(), 0);
    // Sources and downloads of the files holding a place, a resume file each, and some slack:
    // far from a handle per file.
    const int descriptorBound = 3 * FileTransferController::defaultMaxOpenFiles + 64;
    QVERIFY2(mostDescriptors - idleDescriptors < descriptorBound,
             qPrintable(QStringLiteral("%1 more descriptors").arg(mostDescriptors - idleDescriptors)));
    // The last file waited longest, and reported as the first one did.
    const QList<int> first = statusesOf(peers.a.sent, fileIds.first());
    QCOMPARE(first, (QList<int>{FileMd5Running, FileRequestBuilt, FileRequestSent, FileTransferring, FileProgress,
                                FileFinished}));
    QCOMPARE(statusesOf(peers.a.sent, fileIds.last()), first);
    QCOMPARE(statusesOf(peers.b.received, fileIds.last()), statusesOf(peers.b.received, fileIds.first()));
}

void tst_ManagerManyFiles::waitingFilesPauseAndCancelByOwnerId()
{
    JoinedPeers peers(kSettings);
    QVERIFY(peers.isReady());
    NearfieldManagerImpl::Limits limits;
    limits.operateAnswerTimeoutMs = 300;
    peers.a.impl()->setLimits(limits);
    const std::shared_ptr<FileTransferController> reader = fileTransferControllerOf(peers.toB);
    reader->setMaxOpenFiles(1);
    // The first file holds the only place while the receiver's disk is held.
    auto held = std::make_unique<WorkerGate>(testing::writerThread(*fileWriteControllerOf(peers.channelOfB())));
    const QByteArray first = patternBytes(6 * Sizes::FileBlockBytes, 41);
    const QByteArray paused = patternBytes(3 * Sizes::FileBlockBytes + 9, 42);
    const QByteArray cancelled = patternBytes(2 * Sizes::FileBlockBytes, 43);
    const QString firstId = peers.send(QStringLiteral("first.bin"), first);
    const QString pausedId = peers.send(QStringLiteral("paused.bin"), paused);
    const QString cancelledId = peers.send(QStringLiteral("cancelled.bin"), cancelled);
    QVERIFY(!firstId.isEmpty() && !pausedId.isEmpty() && !cancelledId.isEmpty());
    QTRY_COMPARE(reader->waitingCount(), 2);
    // Reported at once, as any send; found by owner id while they wait.
    QTRY_VERIFY(!ownerIdOf(peers.a.sent, cancelledId).isEmpty());
    QCOMPARE(statusesOf(peers.a.sent, pausedId), QList<int>{FileMd5Running});
    peers.a.manager.pauseTaskByOwnerId(byOwner(ownerIdOf(peers.a.sent, pausedId)));
    peers.a.manager.cancelTaskByOwnerId(byOwner(ownerIdOf(peers.a.sent, cancelledId)));
    QTRY_VERIFY(endedWith(peers.a.sent, cancelledId, FileFailed));
    QCOMPARE(int(repliesOf(peers.a.sent, cancelledId).last().getFileResult()), int(FileCancelled));
    QCOMPARE(reader->waitingCount(), 1);
    QVERIFY(statusesOf(peers.a.sent, pausedId).contains(FilePauseRequested));

    held.reset();
    QTRY_VERIFY_WITH_TIMEOUT(endedWith(peers.a.sent, firstId, FileFinished), 20000);
    // The place is free, but the paused file keeps waiting.
    QTest::qWait(200);
    QVERIFY(!statusesOf(peers.a.sent, pausedId).contains(FileRequestBuilt));
    QCOMPARE(reader->waitingCount(), 1);
    peers.a.manager.resumeTaskByOwnerId(byOwner(ownerIdOf(peers.a.sent, pausedId)));
    QTRY_VERIFY_WITH_TIMEOUT(endedWith(peers.b.received, pausedId, FileFinished), 20000);
    QTRY_VERIFY(endedWith(peers.a.sent, pausedId, FileFinished));
    QVERIFY(readFile(repliesOf(peers.b.received, pausedId).last().getFilePath()) == paused);
    QVERIFY(readFile(repliesOf(peers.b.received, firstId).last().getFilePath()) == first);
    // The cancelled file never reached the peer, and its source stays.
    QVERIFY(repliesOf(peers.b.received, cancelledId).isEmpty());
    QVERIFY(QFile::exists(peers.sourcePath(QStringLiteral("cancelled.bin"))));
    QCOMPARE(reader->placedCount() + reader->waitingCount(), 0);
}

void tst_ManagerManyFiles::peerThatNeverAcknowledgesGetsTheWindow()
{
    // A peer that accepts every file and acknowledges no block holds what the window lets go,
    // over all the files of the connection, and nothing more.
    ManagerPeer host(0x4301, kSettings);
    const quint16 port = host.manager.startService(0);
    QVERIFY(port);
    RawPeer peer(port, QStringLiteral("127.0.0.1"), 0);
    QVERIFY(peer.admittedBy(*host.impl(), kSettings.value(QStringLiteral("LocalAuthToken")).toString()));
    // A ping with a body: a peer of version 2, which acknowledges blocks.
    peer.send(plainFrame(ProtocolType::Ping, 0x6401, QByteArray()));
    const Device rawDevice{QStringLiteral("raw"), QStringLiteral("127.0.0.1"), {peer.socket.localPort()}};
    QTRY_VERIFY(host.impl()->findChannel(rawDevice, false)
                && fileTransferControllerOf(host.impl()->findChannel(rawDevice, false)));

    FrameReader frames;
    QHash<QString, int> blocksOfFile;
    QList<qint64> blockTaskIds;
    int requests = 0;
    QObject::connect(&peer.socket, &QTcpSocket::readyRead, &peer.socket, [&] {
        frames.append(peer.socket.readAll());
        while (const auto frame = frames.next()) {
            const auto body = std::dynamic_pointer_cast<AdaptDataPackage>(frame->getAdaptPackage());
            if (frame->getHeaderType() != ProtocolType::Common || !body)
                continue;
            if (body->getAdaptType() == AdaptType::StreamInfo) {
                ++requests;
                peer.send(ackFrame(frame->taskId(), AdaptType::StreamInfo, 2));
            } else if (body->getAdaptType() == AdaptType::StreamBlock) {
                const auto block = std::dynamic_pointer_cast<BlockAdaptDataPackage>(body);
                ++blocksOfFile[block ? block->getFileInfo().fileId : QString()];
                blockTaskIds.append(frame->taskId());
            }
        }
    });
    const int files = 12;
    for (int i = 0; i < files; ++i) {
        const QString source = host.downloads.filePath(QStringLiteral("unanswered%1.bin").arg(i));
        QVERIFY(writeFile(source, patternBytes(4 * Sizes::FileBlockBytes, 60 + i)));
        FileData data;
        data.setFilePath(source);
        data.setIsSender(true);
        QVERIFY(host.manager.sendFile(data, {rawDevice}) != 0);
    }
    const int ceiling = AckRespondBlockSendStrategy::connectionWindow;
    QTRY_COMPARE_WITH_TIMEOUT(requests, files, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(blockTaskIds.size(), ceiling, 10000);
    QTest::qWait(1000);
    QCOMPARE(blockTaskIds.size(), ceiling);
    for (auto it = blocksOfFile.cbegin(); it != blocksOfFile.cend(); ++it)
        QVERIFY2(it.value() <= AckRespondBlockSendStrategy::defaultWindow, qPrintable(it.key()));
    // Each acknowledgement lets exactly one more block go.
    peer.send(ackFrame(blockTaskIds.first(), AdaptType::StreamBlock, 0));
    QTRY_COMPARE(blockTaskIds.size(), ceiling + 1);
    QTest::qWait(300);
    QCOMPARE(blockTaskIds.size(), ceiling + 1);
}

void tst_ManagerManyFiles::rateBetweenTwoManagers()
{
    // The rate used to pace only peers of version 1: between two hosts of this library a send
    // took the same time at every rate.
    const qint64 rate = 2 * 1024 * 1024;
    QMap<QString, QVariant> settings = kSettings;
    settings.insert(QStringLiteral("DataSendPerSecond"), rate);
    JoinedPeers peers(settings);
    QVERIFY(peers.isReady());
    const qint64 size = 8 * 1024 * 1024;
    const QByteArray content = patternBytes(size, 77);
    QElapsedTimer clock;
    qint64 transferringAtMs = -1;
    QObject context;
    QObject::connect(&peers.a.manager, &NearFieldManager::sendFileStateChange, &context,
                     [&](const FileTransferReply &reply) {
                         if (reply.getTransferFileStatus() == FileTransferring && transferringAtMs < 0)
                             transferringAtMs = clock.elapsed();
                     });
    clock.start();
    const QString fileId = peers.send(QStringLiteral("paced.bin"), content);
    QVERIFY(!fileId.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(ended(peers.a.sent, fileId), 20000);
    const qint64 tookMs = clock.elapsed() - transferringAtMs;
    QCOMPARE(repliesOf(peers.a.sent, fileId).last().getTransferFileStatus(), int(FileFinished));
    QTRY_VERIFY(endedWith(peers.b.received, fileId, FileFinished));
    QVERIFY(readFile(repliesOf(peers.b.received, fileId).last().getFilePath()) == content);
    const qint64 expectedMs = size * 1000 / rate;
    QVERIFY2(tookMs > expectedMs * 8 / 10 && tookMs < expectedMs * 12 / 10,
             qPrintable(QStringLiteral("%1 ms for %2 ms at the rate").arg(tookMs).arg(expectedMs)));
}

QTEST_GUILESS_MAIN(tst_ManagerManyFiles)
#include "tst_managermanyfiles.moc"
