// Files end to end through the manager: two managers in this process with their own id seeds
// and download directories, joined over loopback and admitted by the local delegate.
#include "nearfield/connection/Task.h"
#include "nearfield/core/NearFieldManager.h"
#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/core/TransferSizes_p.h"
#include "nearfield/manager/NearFieldManagerAccess_p.h"
#include "nearfield/manager/NearfieldManagerImpl.h"
#include "nearfield/core/SeedCreator_p.h"
#include "nearfield/core/FileDataImpl_p.h"
#include "nearfield/transfer/ChannelFileControllers.h"
#include "nearfield/transfer/FileTransferController.h"
#include "nearfield/transfer/FileWriteController.h"
#include "nearfield/transfer/BlockSendSpeedStrategyBase.h"

#include "FileBytes.h"
#include "FileSizeLimit.h"

#include "JoinedPeers.h"
#include "ManagerPeer.h"
#include "ReplyTypes.h"

#include <QDir>
#include <QSet>
#include <QTimer>
#include <QTemporaryDir>
#include <QtTest>


using namespace Nearfield;

namespace {

const QMap<QString, QVariant> kSettings{{QStringLiteral("LocalAuthToken"), QStringLiteral("Hq3vZ8mT1pK6sW4x")},
                                        {QStringLiteral("LocalAuthSecretKey"),
                                         QStringLiteral("c4M8xL3qV7eP5tR1uJ9oN2aD6fG0hK3s")},
                                        // Resume files are written, and must be gone once a transfer ends.
                                        {QStringLiteral("ResumeFileKey"), QStringLiteral("9f4c2a7e1b6d3f8a0c5e7b2d4f6a8c1e")}};

struct Peer : ManagerPeer
{
    explicit Peer(quint16 seed)
        : ManagerPeer(seed, kSettings)
    {
    }
};

struct SendingPeers : JoinedPeers
{
    SendingPeers()
        : JoinedPeers(kSettings)
    {
    }
};

// The statuses of the replies from one peer port, repeated progress reports folded into one.
QList<int> statusesFrom(const QSignalSpy &spy, quint16 port)
{
    QList<int> list;
    for (int i = 0; i < spy.count(); ++i) {
        const FileTransferReply reply = replyAt(spy, i);
        if (reply.getPort() != port)
            continue;
        const int status = reply.getTransferFileStatus();
        if (!(status == FileProgress && !list.isEmpty() && list.last() == FileProgress))
            list.append(status);
    }
    return list;
}

} // namespace

class tst_ManagerSendFile : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void sendFile_data();
    void sendFile();
    void threeFilesShareTheChannel();
    void cancelledDownloadLeavesChannelUsable_data();
    void cancelledDownloadLeavesChannelUsable();
    void blockFailingMidFileFailsBothSides_data();
    void blockFailingMidFileFailsBothSides();
};

void tst_ManagerSendFile::initTestCase()
{
    registerReplyTypes();
}

void tst_ManagerSendFile::sendFile_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("checkType");
    QTest::addColumn<bool>("encrypt");
    const struct
    {
        const char *name;
        qint64 size;
    } sizes[] = {
        {"empty", 0},
        {"one byte", 1},
        // Exactly one block, then one byte past it: the last block of one byte.
        {"one block", Sizes::FileBlockBytes},
        {"one block and a byte", Sizes::FileBlockBytes + 1},
        {"5 MB", 5 * 1000 * 1000},
        // Its first blocks read while its digest is made, its last block hashed while written.
        {"16 MiB", 16 * 1024 * 1024},
        {"100 MB", 100 * 1000 * 1000},
    };
    for (const auto &row : sizes) {
        QTest::newRow(qPrintable(QStringLiteral("%1, partial digest").arg(QLatin1String(row.name)))) << row.size << 1 << false;
        QTest::newRow(qPrintable(QStringLiteral("%1, whole digest").arg(QLatin1String(row.name)))) << row.size << 0 << false;
    }
    // Blocks go enciphered with the request.
    QTest::newRow("one block and a byte enciphered, partial digest") << Sizes::FileBlockBytes + 1 << 1 << true;
    QTest::newRow("5 MB enciphered, whole digest") << qint64(5 * 1000 * 1000) << 0 << true;
    QTest::newRow("16 MiB enciphered, partial digest") << qint64(16 * 1024 * 1024) << 1 << true;
}

void tst_ManagerSendFile::sendFile()
{
    QFETCH(qint64, size);
    QFETCH(int, checkType);
    QFETCH(bool, encrypt);
    Peer a(0x4101);
    Peer b(0x4102);
    QVERIFY(a.downloads.isValid() && b.downloads.isValid());
    const auto implB = testing::managerImpl(b.manager);
    QTRY_COMPARE(implB->getDefaultDownloadDir(), b.downloads.path());
    QCOMPARE(implB->getConfigDir(), QDir::cleanPath(b.downloads.path()) + QStringLiteral("//config//"));

    const quint16 port = b.manager.startService(0);
    QVERIFY(port);
    QVERIFY(connectManager(a, port));
    const auto channel = testing::managerImpl(a.manager)->findChannel(loopbackDevice(port), true);
    QVERIFY(channel);
    // The block reader exists once the peer's version is known.
    QTRY_VERIFY(fileTransferControllerOf(channel));

    const QByteArray content = patternBytes(size, int(size % 251));
    const QString source = a.downloads.filePath(QStringLiteral("outgoing.bin"));
    QVERIFY(writeFile(source, content));
    RecordedFileData data;
    data.setFilePath(source);
    data.setIsSender(true);
    data.setEventData(QStringLiteral("e2e file"));
    data.setEncrypt(encrypt);
    NearFileInfo request = data.getfileDataImpl()->getFileInfo();
    request.checkType = checkType;
    data.getfileDataImpl()->setFileInfo(request);
    // The second device has no channel: it fails under the same id, the first is unharmed.
    const Device stranger = loopbackDevice(4999, QStringLiteral("127.0.0.9"));
    const qint64 id = a.manager.sendFile(data, {loopbackDevice(port), stranger});
    QVERIFY(id != 0);

    const int waitMs = size > 10 * 1000 * 1000 ? 60000 : 20000;
    QTRY_VERIFY_WITH_TIMEOUT(statusesFrom(a.sent, port).contains(FileFinished)
                                 || statusesFrom(a.sent, port).contains(FileFailed),
                             waitMs);

    QList<int> senderExpected{FileMd5Running, FileRequestBuilt, FileRequestSent, FileTransferring};
    if (size > 0)
        senderExpected.append(FileProgress);
    senderExpected.append(FileFinished);
    QCOMPARE(statusesFrom(a.sent, port), senderExpected);
    QCOMPARE(statusesFrom(a.sent, 0), QList<int>{FileFailed});
    for (int i = 0; i < a.sent.count(); ++i) {
        const FileTransferReply reply = replyAt(a.sent, i);
        QCOMPARE(reply.getTaskId(), id);
        if (reply.getPort() == 0) {
            QCOMPARE(reply.getFileResult(), FileNoChannel);
            QCOMPARE(reply.getIp(), stranger.ip);
            QCOMPARE(reply.getEventData(), QStringLiteral("e2e file"));
        }
    }
    // The digest the request carried is the one of its check type; the receiver checked it
    // against what it wrote, or it would not have finished.
    const NearFileInfo sent = data.getfileDataImpl()->getFileInfo();
    QCOMPARE(sent.fileLength, size);
    QCOMPARE(sent.fileMD5, checkType == 1 ? partialMd5Hex(content) : md5Hex(content));

    QTRY_VERIFY_WITH_TIMEOUT(!b.received.isEmpty()
                                 && replyAt(b.received, b.received.count() - 1).getTransferFileStatus() == FileFinished,
                             20000);
    QList<int> receiverSeen;
    for (int i = 0; i < b.received.count(); ++i) {
        const int status = replyAt(b.received, i).getTransferFileStatus();
        if (!(status == FileProgress && !receiverSeen.isEmpty() && receiverSeen.last() == FileProgress))
            receiverSeen.append(status);
    }
    QList<int> receiverExpected{FileRequestSent};
    if (size > 0)
        receiverExpected.append(FileProgress);
    receiverExpected.append(FileFinished);
    QCOMPARE(receiverSeen, receiverExpected);
    const FileTransferReply last = replyAt(b.received, b.received.count() - 1);
    QCOMPARE(last.getFileResult(), FileSuccess);
    QCOMPARE(last.getEventData(), QStringLiteral("e2e file"));
    QCOMPARE(last.getFileSize(), size);
    const QString saved = last.getFilePath();
    QCOMPARE(QFileInfo(saved).absolutePath(), QFileInfo(b.downloads.path()).absoluteFilePath());
    const QByteArray copy = readFile(saved);
    QCOMPARE(copy.size(), content.size());
    QVERIFY(copy == content);
    QCOMPARE(md5Hex(copy), md5Hex(content));
    // Neither side keeps a resume file of a finished transfer.
    QTRY_VERIFY(QDir(implB->getConfigDir()).entryList(QDir::Files).isEmpty());
    QTRY_VERIFY(QDir(testing::managerImpl(a.manager)->getConfigDir()).entryList(QDir::Files).isEmpty());
}

void tst_ManagerSendFile::threeFilesShareTheChannel()
{
    SendingPeers peers;
    QVERIFY(peers.isReady());
    const qint64 size = 40 * Sizes::FileBlockBytes + 123;
    QList<QByteArray> contents;
    QStringList fileIds;
    for (int i = 0; i < 3; ++i) {
        contents.append(patternBytes(size, 100 + i));
        fileIds.append(peers.send(QStringLiteral("file%1.bin").arg(i), contents.last()));
        QVERIFY(!fileIds.last().isEmpty());
    }
    for (const QString &fileId : fileIds)
        QTRY_VERIFY_WITH_TIMEOUT(ended(peers.b.received, fileId), 30000);

    // Blocks take turns: every file has made progress before the first one is complete.
    int firstFinish = -1;
    for (int i = 0; i < peers.b.received.count() && firstFinish < 0; ++i) {
        if (replyAt(peers.b.received, i).getTransferFileStatus() == FileFinished)
            firstFinish = i;
    }
    QSet<QString> progressedBefore;
    for (int i = 0; i < firstFinish; ++i) {
        const FileTransferReply reply = replyAt(peers.b.received, i);
        if (reply.getTransferFileStatus() == FileProgress)
            progressedBefore.insert(reply.getFileId());
    }
    QCOMPARE(progressedBefore.size(), 3);
    for (int i = 0; i < 3; ++i) {
        const FileTransferReply last = repliesOf(peers.b.received, fileIds.at(i)).last();
        QCOMPARE(last.getTransferFileStatus(), int(FileFinished));
        QVERIFY(readFile(last.getFilePath()) == contents.at(i));
        QTRY_VERIFY(endedWith(peers.a.sent, fileIds.at(i), FileFinished));
    }
}

void tst_ManagerSendFile::cancelledDownloadLeavesChannelUsable_data()
{
    QTest::addColumn<bool>("senderTold");
    QTest::newRow("sender told") << true;
    QTest::newRow("sender not told") << false;
}

void tst_ManagerSendFile::cancelledDownloadLeavesChannelUsable()
{
    QFETCH(bool, senderTold);
    SendingPeers peers;
    QVERIFY(peers.isReady());
    // Blocks the receiver drops unanswered give up their places after this.
    fileTransferControllerOf(peers.toB)->getStrategy()->setAckTimeoutMs(400);
    const QByteArray big = patternBytes(60 * Sizes::FileBlockBytes, 7);
    QString cancelledId;
    bool cancelAsked = false;
    // The receiving host cancels at the first progress, from its own slot, as it would through
    // the manager.
    QObject context;
    QObject::connect(&peers.b.manager, &NearFieldManager::reciveFileStateChange, &context,
                     [&](const FileTransferReply &reply) {
                         if (cancelAsked || reply.getTransferFileStatus() != FileProgress)
                             return;
                         cancelAsked = true;
                         const QString fileId = reply.getFileId();
                         QTimer::singleShot(0, &context, [&peers, fileId, senderTold] {
                             if (const auto channel = peers.channelOfB())
                                 if (const auto task = channel->findTaskByFildId(fileId))
                                     task->cancel();
                             // What the peer's cancel request does on arrival.
                             if (senderTold)
                                 if (const auto task = peers.toB->findTaskByFildId(fileId))
                                     task->cancel();
                         });
                     });
    cancelledId = peers.send(QStringLiteral("big.bin"), big);
    QVERIFY(!cancelledId.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(cancelAsked, 20000);
    // The partial file goes with the download.
    QTRY_VERIFY(QDir(peers.b.downloads.path()).entryList({QStringLiteral("big*")}, QDir::Files).isEmpty());
    QVERIFY(!peers.channelOfB()->findTaskByFildId(cancelledId));

    const QByteArray small = patternBytes(3 * Sizes::FileBlockBytes + 5, 8);
    const QString nextId = peers.send(QStringLiteral("next.bin"), small);
    QVERIFY(!nextId.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(ended(peers.b.received, nextId), 10000);
    const FileTransferReply last = repliesOf(peers.b.received, nextId).last();
    QCOMPARE(last.getTransferFileStatus(), int(FileFinished));
    QVERIFY(readFile(last.getFilePath()) == small);
    QTRY_VERIFY_WITH_TIMEOUT(endedWith(peers.a.sent, nextId, FileFinished), 10000);
    if (!senderTold) {
        // The send that nobody answers any more fails rather than waiting for ever.
        QTRY_VERIFY(endedWith(peers.a.sent, cancelledId, FileFailed));
        QCOMPARE(int(repliesOf(peers.a.sent, cancelledId).last().getFileResult()), int(FileNotSent));
    }
    QVERIFY(!peers.toB->findTaskByFildId(cancelledId));
}

void tst_ManagerSendFile::blockFailingMidFileFailsBothSides_data()
{
    QTest::addColumn<bool>("receiverWriteFails");
    QTest::addColumn<int>("senderResult");
    QTest::addColumn<int>("receiverResult");
    // The receiving disk refuses to grow past 3 MB: its write fails and it tells the sender.
    QTest::newRow("receiver cannot write") << true << int(FileWriteFailed) << int(FileWriteFailed);
    // The source shrinks under the sender: its read comes back short, and it tells the receiver.
    QTest::newRow("sender cannot read") << false << int(FileShortRead) << int(FileShortRead);
}

void tst_ManagerSendFile::blockFailingMidFileFailsBothSides()
{
    QFETCH(bool, receiverWriteFails);
    QFETCH(int, senderResult);
    QFETCH(int, receiverResult);
    SendingPeers peers;
    QVERIFY(peers.isReady());
    fileWriteControllerOf(peers.channelOfB())->setBlockTimeoutMs(300);
    const QString name = QStringLiteral("holed.bin");
    const QByteArray content = patternBytes(20 * Sizes::FileBlockBytes, 9);

    QObject context;
    if (!receiverWriteFails) {
        QObject::connect(&peers.a.manager, &NearFieldManager::sendFileStateChange, &context,
                         [&](const FileTransferReply &reply) {
                             if (reply.getTransferFileStatus() == FileTransferring)
                                 QFile::resize(peers.sourcePath(name), 3 * Sizes::FileBlockBytes - 36000);
                         });
    }
    // Made before any limit: only the receiver writes under it.
    QVERIFY(writeFile(peers.sourcePath(name), content));
    FileSizeLimit limit(receiverWriteFails ? 3 * 1000 * 1000 : 0);
    QVERIFY(limit.isSet());
    const QString fileId = peers.sendWritten(name);
    QVERIFY(!fileId.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(ended(peers.a.sent, fileId) && ended(peers.b.received, fileId), 20000);
    limit.lift();

    const FileTransferReply sent = repliesOf(peers.a.sent, fileId).last();
    QCOMPARE(sent.getTransferFileStatus(), int(FileFailed));
    QCOMPARE(int(sent.getFileResult()), senderResult);
    const FileTransferReply received = repliesOf(peers.b.received, fileId).last();
    QCOMPARE(received.getTransferFileStatus(), int(FileFailed));
    QCOMPARE(int(received.getFileResult()), receiverResult);
    // No file was completed with a hole in it, and the sender keeps nothing registered.
    for (const QString &saved : QDir(peers.b.downloads.path()).entryList(QDir::Files))
        QVERIFY2(readFile(peers.b.downloads.filePath(saved)) != content, qPrintable(saved));
    QVERIFY(!peers.toB->findTaskByFildId(fileId));
    QVERIFY(!fileTransferControllerOf(peers.toB)->findFileInfoByFileId(fileId, nullptr));
}

QTEST_GUILESS_MAIN(tst_ManagerSendFile)
#include "tst_managersendfile.moc"
