#include "nearfield/core/NearDataCacheManager_p.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldFormats_p.h"
#include "nearfield/core/NearfieldKeys_p.h"
#include "nearfield/core/TransferSizes_p.h"
#include "nearfield/transfer/AckRespondBlockSendStrategy.h"
#include "nearfield/transfer/AsynBlockGetter.h"
#include "nearfield/transfer/ChannelFileControllers.h"
#include "nearfield/transfer/ContinueConfigFile.h"
#include "nearfield/transfer/FileTransferController.h"
#include "nearfield/transfer/SourceStamp.h"
#include "nearfield/transfer/TimeBlockSendStrategy.h"

#include "BlockSinkChannel.h"
#include "LogCapture.h"
#include "ThreadCount.h"
#include "WorkerGate.h"

#include <QCryptographicHash>
#include <QDir>
#include <QtTest>

using namespace Nearfield;

class tst_FileTransferController : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();

    void readsWholeFileInBlocks_data();
    void readsWholeFileInBlocks();
    void filesTakeTurns();
    void pausedFileIsPassedOver();
    void resumeAtOffset();
    void emptyFileIsNeverRead();
    void lookupsIgnoreCase();
    void addFileRefusesUnreadableSources_data();
    void addFileRefusesUnreadableSources();
    void withoutWritePathNothingIsRead();
    void blockOfCancelledFileIsDropped();
    void failedReadFailsItsFile();
    void blockWithoutTaskIsDropped();
    void blockPackageCarriesTheBlock_data();
    void blockPackageCarriesTheBlock();
    void blockBuffersAreReused();
    void smallFileIsReadOnce_data();
    void smallFileIsReadOnce();
    void bytesReadAheadAreBounded();
    void largerOrEmptyFileIsNotReadWhole_data();
    void largerOrEmptyFileIsNotReadWhole();
    void sourceChangedBeforeTheWholeRead_data();
    void sourceChangedBeforeTheWholeRead();
    void firstBlocksAreReadWhileTheDigestIsMade_data();
    void firstBlocksAreReadWhileTheDigestIsMade();
    void noReadAheadWhileAnotherFileIsRead();
    void readAheadIsBoundedAndLetGo_data();
    void readAheadIsBoundedAndLetGo();
    void sourceChangedBeforeTheReadAhead_data();
    void sourceChangedBeforeTheReadAhead();
    void versionPicksStrategy_data();
    void versionPicksStrategy();
    void workerStopsWithChannel();
    void sendResumeFileLastsWhileItsOwnerSends_data();
    void sendResumeFileLastsWhileItsOwnerSends();
    void sendResumeFileOutlivesAnEndedConnection();
    void withoutKeyNoResumeFile();
};

void tst_FileTransferController::initTestCase()
{
    NearObjectManager::instance();
}

void tst_FileTransferController::readsWholeFileInBlocks_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QList<qint64>>("offsets");
    QTest::newRow("one byte") << qint64(1) << QList<qint64>{0};
    QTest::newRow("one block exactly") << Sizes::FileBlockBytes << QList<qint64>{0};
    QTest::newRow("one byte past a block") << Sizes::FileBlockBytes + 1 << QList<qint64>{0, Sizes::FileBlockBytes};
    QTest::newRow("1200000 bytes") << qint64(1200000)
                                   << QList<qint64>{0, Sizes::FileBlockBytes, 2 * Sizes::FileBlockBytes};
}

void tst_FileTransferController::readsWholeFileInBlocks()
{
    QFETCH(qint64, size);
    QFETCH(QList<qint64>, offsets);
    BlockReaderFixture fixture(2);
    fixture.send(QStringLiteral("a"), size);
    QVERIFY(fixture.reader->requestNextFileBlock());
    QTRY_COMPARE(fixture.channel->blocks.size(), offsets.size());
    QList<qint64> seen;
    for (const QueuedBlock &block : fixture.channel->blocks)
        seen.append(block.offset);
    QCOMPARE(seen, offsets);
    QCOMPARE(joined(fixture.channel->blocks), BlockReaderFixture::content(size));
    // Fully read: nothing more to read until the file is removed.
    QVERIFY(!fixture.reader->innerRequestNextBlock());
    QCOMPARE(fixture.reader->fileCount(), 1);
}

void tst_FileTransferController::filesTakeTurns()
{
    BlockReaderFixture fixture(2);
    fixture.send(QStringLiteral("a"), 3 * Sizes::FileBlockBytes);
    fixture.send(QStringLiteral("b"), 2 * Sizes::FileBlockBytes);
    QVERIFY(fixture.reader->requestNextFileBlock());
    QTRY_COMPARE(fixture.channel->blocks.size(), 5);
    const qint64 block = Sizes::FileBlockBytes;
    const Blocks expected{{QStringLiteral("file-a"), 0},     {QStringLiteral("file-b"), 0},
                          {QStringLiteral("file-a"), block}, {QStringLiteral("file-b"), block},
                          {QStringLiteral("file-a"), 2 * block}};
    QCOMPARE(order(fixture.channel->blocks), expected);
    QVERIFY(!fixture.reader->innerRequestNextBlock());
}

void tst_FileTransferController::pausedFileIsPassedOver()
{
    BlockReaderFixture fixture(2);
    fixture.send(QStringLiteral("a"), 3 * Sizes::FileBlockBytes);
    fixture.send(QStringLiteral("b"), 2 * Sizes::FileBlockBytes);
    // Pausing frees a's places at once, so b's reads may have started already.
    fixture.reader->pauseTask(QStringLiteral("FILE-A"));
    fixture.reader->requestNextFileBlock();
    QTRY_COMPARE(fixture.channel->blocks.size(), 2);
    QCOMPARE(fixture.channel->blocksOf(QStringLiteral("file-a")).size(), 0);
    NearFileInfo a;
    QVERIFY(fixture.reader->findFileInfoByFileId(QStringLiteral("file-a"), &a));
    QCOMPARE(a.pauseFlag, 1);

    QVERIFY(fixture.reader->resumeTask(QStringLiteral("file-a"), -1));
    QTRY_COMPARE(fixture.channel->blocksOf(QStringLiteral("file-a")).size(), 3);
    QCOMPARE(joined(fixture.channel->blocksOf(QStringLiteral("file-a"))),
             BlockReaderFixture::content(3 * Sizes::FileBlockBytes));
    QVERIFY(!fixture.reader->resumeTask(QStringLiteral("file-unknown"), -1));
}

void tst_FileTransferController::resumeAtOffset()
{
    BlockReaderFixture fixture(2);
    fixture.send(QStringLiteral("a"), 3 * Sizes::FileBlockBytes);
    QVERIFY(fixture.reader->requestNextFileBlock());
    QTRY_COMPARE(fixture.channel->blocks.size(), 3);
    fixture.reader->pauseTask(QStringLiteral("file-a"));
    QVERIFY(fixture.reader->resumeTask(QStringLiteral("file-a"), Sizes::FileBlockBytes));
    QTRY_COMPARE(fixture.channel->blocks.size(), 5);
    QCOMPARE(fixture.channel->blocks.at(3).offset, Sizes::FileBlockBytes);
    QCOMPARE(fixture.channel->blocks.at(4).offset, 2 * Sizes::FileBlockBytes);
}

void tst_FileTransferController::emptyFileIsNeverRead()
{
    BlockReaderFixture fixture(2);
    fixture.send(QStringLiteral("empty"), 0);
    QVERIFY(!fixture.reader->requestNextFileBlock());
    QVERIFY(!fixture.reader->innerRequestNextBlock());
    QCOMPARE(fixture.reader->fileCount(), 1);
    fixture.reader->removeFile(QStringLiteral("file-empty"));
    QCOMPARE(fixture.reader->fileCount(), 0);
    LogCapture log;
    QVERIFY(!fixture.reader->requestNextFileBlock());
    QCOMPARE(log.count(QStringLiteral("file list is empty")), 1);
}

void tst_FileTransferController::lookupsIgnoreCase()
{
    BlockReaderFixture fixture(2);
    fixture.send(QStringLiteral("a"), 10);
    fixture.send(QStringLiteral("b"), 20);
    NearFileInfo found;
    QVERIFY(fixture.reader->findFileInfoByFileId(QStringLiteral("FILE-B"), &found));
    QCOMPARE(found.fileLength, qint64(20));
    QVERIFY(fixture.reader->findFileInfoByOwnerId(QStringLiteral("Owner-A"), &found));
    QCOMPARE(found.fileId, QStringLiteral("file-a"));
    QVERIFY(fixture.reader->findFileInfoByFileId(QStringLiteral("file-a"), nullptr));
    QVERIFY(!fixture.reader->findFileInfoByOwnerId(QStringLiteral("owner-c"), &found));

    // The channel finds sending files through its reader.
    bool isSender = false;
    QVERIFY(fixture.channel->findFileInfoByFildId(QStringLiteral("File-A"), &found, &isSender));
    QVERIFY(isSender);
    QCOMPARE(fixture.channel->findTaskByFildId(QStringLiteral("file-b")), std::shared_ptr<Task>(fixture.tasks.at(1)));
}

void tst_FileTransferController::addFileRefusesUnreadableSources_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("missing") << QStringLiteral("missing");
    QTest::newRow("directory") << QStringLiteral("directory");
}

void tst_FileTransferController::addFileRefusesUnreadableSources()
{
    QFETCH(QString, kind);
    BlockReaderFixture fixture(2);
    NearFileInfo info;
    info.ownerId = QStringLiteral("owner");
    info.fileId = QStringLiteral("file");
    info.fileLength = 100;
    info.filePath = fixture.dir.filePath(kind);
    if (kind == QLatin1String("directory"))
        QVERIFY(QDir(fixture.dir.path()).mkdir(kind));
    LogCapture log;
    QVERIFY(!fixture.reader->addFile(info, true));
    QCOMPARE(fixture.reader->fileCount(), 0);
    QCOMPARE(log.count(QStringLiteral("open file failed")), 1);
}

void tst_FileTransferController::withoutWritePathNothingIsRead()
{
    BlockReaderFixture fixture(2);
    auto reader = makeDeleteLaterShared(new FileTransferController(fixture.channel));
    LogCapture log;
    reader->init(fixture.services.threadPoolManager, QString(), 2);
    QCOMPARE(log.count(QStringLiteral("writePath is empty")), 1);
    QVERIFY(!reader->hasThread());
    QVERIFY(!reader->getStrategy());
    NearFileInfo info = fixture.record(QStringLiteral("a"), 100, 1);
    QVERIFY(reader->addFile(info, true));
    QVERIFY(!reader->requestNextFileBlock());
    QVERIFY(!reader->innerRequestNextBlock());
}

void tst_FileTransferController::blockOfCancelledFileIsDropped()
{
    BlockReaderFixture fixture(2);
    fixture.send(QStringLiteral("a"), 3 * Sizes::FileBlockBytes);
    fixture.send(QStringLiteral("b"), Sizes::FileBlockBytes);
    // The first read of a is on its way when a is cancelled.
    QVERIFY(fixture.reader->requestNextFileBlock());
    fixture.reader->cancelTask(QStringLiteral("file-a"));
    QCOMPARE(fixture.reader->fileCount(), 1);
    QTRY_COMPARE(fixture.channel->blocksOf(QStringLiteral("file-b")).size(), 1);
    QCOMPARE(fixture.channel->blocksOf(QStringLiteral("file-a")).size(), 0);
    // An unknown id only lets the strategy drop what it holds of it.
    fixture.reader->cancelTask(QStringLiteral("file-none"));
    QCOMPARE(fixture.reader->fileCount(), 1);
}

void tst_FileTransferController::failedReadFailsItsFile()
{
    BlockReaderFixture fixture(2);
    std::shared_ptr<StubSenderFileTask> a = fixture.send(QStringLiteral("a"), 3 * Sizes::FileBlockBytes);
    fixture.send(QStringLiteral("b"), 3 * Sizes::FileBlockBytes);
    // The source shrinks under the reader: its second block comes back short.
    QVERIFY(QFile::resize(fixture.dir.filePath(QStringLiteral("a")), 600000));
    LogCapture log;
    QVERIFY(fixture.reader->requestNextFileBlock());
    QTRY_COMPARE(fixture.channel->blocksOf(QStringLiteral("file-b")).size(), 3);
    QCOMPARE(a->failures, QList<TransferFileResult>{FileShortRead});
    QCOMPARE(fixture.channel->blocksOf(QStringLiteral("file-a")).size(), 1);
    QVERIFY(!fixture.reader->findFileInfoByFileId(QStringLiteral("file-a"), nullptr));
    // A later read of a may have been on its way too; it finds the file gone.
    QVERIFY(log.count(QStringLiteral("read block failed result=26")) >= 1);
}

void tst_FileTransferController::blockWithoutTaskIsDropped()
{
    BlockReaderFixture fixture(2);
    // Registered without a running sender task.
    NearFileInfo orphan = fixture.record(QStringLiteral("orphan"), 2 * Sizes::FileBlockBytes, 4242);
    QVERIFY(fixture.reader->addFile(orphan, false));
    fixture.send(QStringLiteral("b"), 2 * Sizes::FileBlockBytes);
    LogCapture log;
    QVERIFY(fixture.reader->requestNextFileBlock());
    QTRY_COMPARE(fixture.channel->blocksOf(QStringLiteral("file-b")).size(), 2);
    QCOMPARE(fixture.channel->blocksOf(QStringLiteral("file-orphan")).size(), 0);
    QTRY_COMPARE(log.count(QStringLiteral("read block didn't find task")), 2);
}

void tst_FileTransferController::blockPackageCarriesTheBlock_data()
{
    QTest::addColumn<bool>("encrypt");
    QTest::newRow("plain file") << false;
    QTest::newRow("file sent enciphered") << true;
}

void tst_FileTransferController::blockPackageCarriesTheBlock()
{
    QFETCH(bool, encrypt);
    BlockReaderFixture fixture(2);
    fixture.send(QStringLiteral("a"), 700000, encrypt);
    QVERIFY(fixture.reader->requestNextFileBlock());
    QTRY_COMPARE(fixture.channel->blocks.size(), 2);
    const QueuedBlock &second = fixture.channel->blocks.at(1);
    QCOMPARE(second.fileId, QStringLiteral("file-a"));
    QCOMPARE(second.ownerId, QStringLiteral("owner-a"));
    QCOMPARE(second.offset, Sizes::FileBlockBytes);
    QCOMPARE(second.bytes.size(), 188000);
    QCOMPARE(second.priority, SendPriority::Block);
    QCOMPARE(second.timeoutMs, 30000);
    QCOMPARE(second.encrypt, encrypt);
}

void tst_FileTransferController::blockBuffersAreReused()
{
    // Each block used to get a fresh buffer of its size, mapped and faulted in anew.
    BlockBufferPool pool(2, Sizes::FileBlockBytes);
    QByteArray &first = pool.acquire(Sizes::FileBlockBytes);
    const char *firstStorage = first.constData();
    QByteArray held = first;
    QByteArray &second = pool.acquire(100);
    QVERIFY(second.constData() != firstStorage);
    QCOMPARE(second.size(), 100);
    QByteArray heldToo = second;
    // Both kept buffers are in use: a third is fresh and not kept.
    QByteArray &overflow = pool.acquire(Sizes::FileBlockBytes);
    QVERIFY(overflow.constData() != firstStorage && overflow.constData() != heldToo.constData());
    QCOMPARE(pool.keptCount(), 2);
    held.clear();
    QByteArray &again = pool.acquire(176000);
    QCOMPARE(again.constData(), firstStorage);
    QCOMPARE(again.size(), 176000);
    QCOMPARE(pool.keptCount(), 2);
}

namespace {

struct WholeRead
{
    int answers = 0;
    QString md5;
    qint64 size = -1;
    TransferFileResult result = FileResultUnset;
};

} // namespace

void tst_FileTransferController::smallFileIsReadOnce_data()
{
    QTest::addColumn<qint64>("size");
    QTest::newRow("one byte") << qint64(1);
    QTest::newRow("4 KiB") << qint64(4096);
    QTest::newRow("one block exactly") << qint64(512000);
}

void tst_FileTransferController::smallFileIsReadOnce()
{
    QFETCH(qint64, size);
    BlockReaderFixture fixture(2);
    const qint64 taskId = ++fixture.lastTaskId;
    const NearFileInfo info = fixture.record(QStringLiteral("small"), size, taskId);
    auto data = std::make_shared<FileDataImpl>();
    data->setFileInfo(info);
    auto task = std::make_shared<StubSenderFileTask>(fixture.channel, taskId, data);
    fixture.channel->addTask(task);
    const std::shared_ptr<FileTransferController> reader = fixture.reader;
    WholeRead read;
    bool registered = false;
    QVERIFY(reader->readWholeFile(info, SourceStamp::of(info.filePath),
                                  [&](const QString &md5, qint64 length, TransferFileResult result) {
                                      ++read.answers;
                                      read = {read.answers, md5, length, result};
                                      // Registered from within the answer, as the sender does.
                                      NearFileInfo withDigest = info;
                                      withDigest.fileMD5 = md5;
                                      registered = reader->addFile(withDigest, false);
                                  }));
    QTRY_COMPARE(read.answers, 1);
    QCOMPARE(read.result, FileSuccess);
    QCOMPARE(read.size, size);
    const QByteArray content = BlockReaderFixture::content(size);
    QCOMPARE(read.md5, QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex()));
    QVERIFY(registered);
    // The worker is held: the block can only come from the bytes the digest was made of.
    WorkerGate gate(testing::readerThread(*reader));
    QVERIFY(reader->requestNextFileBlock());
    QTRY_COMPARE(fixture.channel->blocks.size(), 1);
    QCOMPARE(fixture.channel->blocks.at(0).offset, qint64(0));
    QCOMPARE(fixture.channel->blocks.at(0).bytes, content);
    QVERIFY(!reader->innerRequestNextBlock());
    QCOMPARE(reader->pendingReadCount(), 0);
}

void tst_FileTransferController::bytesReadAheadAreBounded()
{
    BlockReaderFixture fixture(2);
    const std::shared_ptr<FileTransferController> reader = fixture.reader;
    const qint64 size = 500000;
    const int count = 6;
    const int kept = int(FileTransferController::maxReadAheadBytes / size);
    QVERIFY(kept < count);
    int registered = 0;
    for (int i = 0; i < count; ++i) {
        const qint64 taskId = ++fixture.lastTaskId;
        const NearFileInfo info = fixture.record(QStringLiteral("f%1").arg(i), size, taskId);
        auto data = std::make_shared<FileDataImpl>();
        data->setFileInfo(info);
        auto task = std::make_shared<StubSenderFileTask>(fixture.channel, taskId, data);
        fixture.channel->addTask(task);
        fixture.tasks.append(task);
        QVERIFY(reader->readWholeFile(info, SourceStamp::of(info.filePath),
                                      [&, info](const QString &, qint64, TransferFileResult result) {
                                          if (result == FileSuccess && reader->addFile(info, false))
                                              ++registered;
                                      }));
    }
    QTRY_COMPARE(registered, count);
    // Held worker: only the files whose bytes were kept can send their block now.
    WorkerGate gate(testing::readerThread(*reader));
    QVERIFY(reader->requestNextFileBlock());
    QTRY_COMPARE(fixture.channel->blocks.size(), kept);
    QTest::qWait(50);
    QCOMPARE(fixture.channel->blocks.size(), kept);
    gate.open();
    QTRY_COMPARE(fixture.channel->blocks.size(), count);
    for (const QueuedBlock &block : fixture.channel->blocks)
        QCOMPARE(block.bytes, BlockReaderFixture::content(size));
}

void tst_FileTransferController::largerOrEmptyFileIsNotReadWhole_data()
{
    QTest::addColumn<qint64>("size");
    QTest::newRow("empty") << qint64(0);
    QTest::newRow("one byte past a block") << qint64(512001);
}

void tst_FileTransferController::largerOrEmptyFileIsNotReadWhole()
{
    QFETCH(qint64, size);
    BlockReaderFixture fixture(2);
    const NearFileInfo info = fixture.record(QStringLiteral("other"), size, 77);
    int answers = 0;
    QVERIFY(!fixture.reader->readWholeFile(info, SourceStamp::of(info.filePath),
                                           [&](const QString &, qint64, TransferFileResult) { ++answers; }));
    QVERIFY(drainWorker(testing::readerThread(*fixture.reader)));
    QCoreApplication::processEvents();
    QCOMPARE(answers, 0);
}

void tst_FileTransferController::sourceChangedBeforeTheWholeRead_data()
{
    QTest::addColumn<qint64>("newSize");
    QTest::addColumn<int>("expected");
    QTest::newRow("shorter") << qint64(1000) << int(FileShortRead);
    QTest::newRow("longer") << qint64(5000) << int(FileMismatch);
}

void tst_FileTransferController::sourceChangedBeforeTheWholeRead()
{
    QFETCH(qint64, newSize);
    QFETCH(int, expected);
    BlockReaderFixture fixture(2);
    const NearFileInfo info = fixture.record(QStringLiteral("changing"), 4096, 78);
    const SourceStamp stamp = SourceStamp::of(info.filePath);
    WholeRead read;
    {
        WorkerGate gate(testing::readerThread(*fixture.reader));
        QVERIFY(fixture.reader->readWholeFile(info, stamp, [&](const QString &md5, qint64 length, TransferFileResult result) {
            read = {read.answers + 1, md5, length, result};
        }));
        QVERIFY(QFile::resize(info.filePath, newSize));
    }
    QTRY_COMPARE(read.answers, 1);
    QCOMPARE(int(read.result), expected);
    QVERIFY(read.md5.isEmpty());
    QCOMPARE(read.size, qint64(0));
}

namespace {

// A sender task for a file of that size on the fixture's channel, and its record.
std::shared_ptr<StubSenderFileTask> senderFor(BlockReaderFixture &fixture, const QString &name, qint64 size,
                                              NearFileInfo *info)
{
    const qint64 taskId = ++fixture.lastTaskId;
    *info = fixture.record(name, size, taskId);
    auto data = std::make_shared<FileDataImpl>();
    data->setFileInfo(*info);
    auto task = std::make_shared<StubSenderFileTask>(fixture.channel, taskId, data);
    fixture.channel->addTask(task);
    fixture.tasks.append(task);
    return task;
}

// Until the reads posted so far are back on the main thread.
bool readsAnswered(FileTransferController &reader)
{
    if (!drainWorker(testing::readerThread(reader)))
        return false;
    QCoreApplication::processEvents();
    return true;
}

} // namespace

void tst_FileTransferController::firstBlocksAreReadWhileTheDigestIsMade_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("registeredFirst");
    QTest::addColumn<int>("ahead");
    QTest::newRow("one byte past a block") << Sizes::FileBlockBytes + 1 << false << 2;
    QTest::newRow("16 MiB") << qint64(16 * 1024 * 1024) << false << Counts::SenderFileWindow;
    // The digest came first: the blocks join the registered file when they come.
    QTest::newRow("16 MiB, registered before the read is back") << qint64(16 * 1024 * 1024) << true
                                                                << Counts::SenderFileWindow;
}

void tst_FileTransferController::firstBlocksAreReadWhileTheDigestIsMade()
{
    QFETCH(qint64, size);
    QFETCH(bool, registeredFirst);
    QFETCH(int, ahead);
    BlockReaderFixture fixture(2);
    const std::shared_ptr<FileTransferController> reader = fixture.reader;
    NearFileInfo info;
    senderFor(fixture, QStringLiteral("big"), size, &info);
    const SourceStamp stamp = SourceStamp::of(info.filePath);
    {
        WorkerGate gate(testing::readerThread(*reader));
        QVERIFY(reader->readAhead(info, stamp));
        // Counted from the moment they are asked for.
        QCOMPARE(reader->readAheadHeld(), qMin(size, ahead * Sizes::FileBlockBytes));
        if (registeredFirst)
            QVERIFY(reader->addFile(info, false, stamp));
    }
    QVERIFY(readsAnswered(*reader));
    if (!registeredFirst)
        QVERIFY(reader->addFile(info, false, stamp));
    // The worker is held: the first blocks can only come from what was read ahead.
    WorkerGate gate(testing::readerThread(*reader));
    QVERIFY(reader->requestNextFileBlock());
    QTRY_COMPARE(fixture.channel->blocks.size(), ahead);
    const QByteArray content = BlockReaderFixture::content(size);
    for (int i = 0; i < ahead; ++i) {
        const QueuedBlock &block = fixture.channel->blocks.at(i);
        QCOMPARE(block.offset, i * Sizes::FileBlockBytes);
        QCOMPARE(block.bytes, content.mid(int(block.offset), int(Sizes::FileBlockBytes)));
    }
    QCOMPARE(reader->readAheadHeld(), qint64(0));
}

void tst_FileTransferController::noReadAheadWhileAnotherFileIsRead()
{
    BlockReaderFixture fixture(2);
    const std::shared_ptr<FileTransferController> reader = fixture.reader;
    fixture.send(QStringLiteral("sending"), 3 * Sizes::FileBlockBytes);
    NearFileInfo info;
    senderFor(fixture, QStringLiteral("next"), 3 * Sizes::FileBlockBytes, &info);
    // The link is busy with the first file: the second's blocks wait for their turn.
    QVERIFY(!reader->readAhead(info, SourceStamp::of(info.filePath)));
    QCOMPARE(reader->readAheadHeld(), qint64(0));
    // Once the first file has nothing more to read, the next is read ahead.
    QVERIFY(reader->requestNextFileBlock());
    QTRY_COMPARE(fixture.channel->blocks.size(), 3);
    QVERIFY(reader->readAhead(info, SourceStamp::of(info.filePath)));
}

void tst_FileTransferController::readAheadIsBoundedAndLetGo_data()
{
    QTest::addColumn<QString>("ending");
    // Ended while its read is still on its way, or once it is back.
    QTest::addColumn<bool>("whileReading");
    // Nothing ends: past the bytes a connection keeps nothing more is read ahead.
    QTest::newRow("kept") << QStringLiteral("kept") << false;
    QTest::newRow("cancelled") << QStringLiteral("cancel") << false;
    QTest::newRow("cancelled while reading") << QStringLiteral("cancel") << true;
    // As a refused or failed file is forgotten, its record kept.
    QTest::newRow("refused") << QStringLiteral("refused") << false;
    QTest::newRow("peer busy") << QStringLiteral("busy") << false;
    QTest::newRow("peer busy while reading") << QStringLiteral("busy") << true;
    // Its digest failed before it was registered.
    QTest::newRow("ended before its digest") << QStringLiteral("early") << true;
}

void tst_FileTransferController::readAheadIsBoundedAndLetGo()
{
    QFETCH(QString, ending);
    QFETCH(bool, whileReading);
    BlockReaderFixture fixture(2);
    const std::shared_ptr<FileTransferController> reader = fixture.reader;
    // Two blocks each, so that a few fit at once and not all.
    const qint64 size = Sizes::FileBlockBytes + 1;
    const int count = 40;
    const int kept = int(FileTransferController::maxReadAheadBytes / size);
    QVERIFY(kept > 0 && kept < count);
    int asked = 0;
    for (int i = 0; i < count; ++i) {
        NearFileInfo info;
        senderFor(fixture, QStringLiteral("f%1").arg(i), size, &info);
        const SourceStamp stamp = SourceStamp::of(info.filePath);
        std::unique_ptr<WorkerGate> gate;
        if (whileReading)
            gate.reset(new WorkerGate(testing::readerThread(*reader)));
        if (reader->readAhead(info, stamp))
            ++asked;
        QVERIFY(reader->readAheadHeld() <= FileTransferController::maxReadAheadBytes);
        if (!whileReading)
            QVERIFY(readsAnswered(*reader));
        if (ending == QLatin1String("early")) {
            reader->removeFile(info.fileId, true);
        } else if (ending != QLatin1String("kept")) {
            QVERIFY(reader->addFile(info, false, stamp));
            if (ending == QLatin1String("cancel"))
                reader->cancelTask(info.fileId);
            else if (ending == QLatin1String("refused"))
                reader->removeFile(info.fileId, true);
            else
                reader->waitAfterBusy(info, [] {});
        }
        gate.reset();
        QVERIFY(readsAnswered(*reader));
        if (ending != QLatin1String("kept"))
            QCOMPARE(reader->readAheadHeld(), qint64(0));
    }
    QVERIFY(reader->readAheadHeld() <= FileTransferController::maxReadAheadBytes);
    QCOMPARE(asked, ending == QLatin1String("kept") ? kept : count);
    QCOMPARE(reader->fileCount(), 0);
}

void tst_FileTransferController::sourceChangedBeforeTheReadAhead_data()
{
    QTest::addColumn<qint64>("newSize");
    QTest::addColumn<int>("expected");
    // Three blocks, all of them read ahead: the last block's check would come from no read.
    QTest::newRow("shorter") << qint64(600000) << int(FileShortRead);
    QTest::newRow("longer") << qint64(1300000) << int(FileMismatch);
}

void tst_FileTransferController::sourceChangedBeforeTheReadAhead()
{
    QFETCH(qint64, newSize);
    QFETCH(int, expected);
    BlockReaderFixture fixture(2);
    const std::shared_ptr<FileTransferController> reader = fixture.reader;
    NearFileInfo info;
    const std::shared_ptr<StubSenderFileTask> task = senderFor(fixture, QStringLiteral("changing"), 1200000, &info);
    const SourceStamp stamp = SourceStamp::of(info.filePath);
    {
        WorkerGate gate(testing::readerThread(*reader));
        QVERIFY(reader->readAhead(info, stamp));
        QVERIFY(QFile::resize(info.filePath, newSize));
    }
    QVERIFY(readsAnswered(*reader));
    // Not the file the stamp describes: nothing of it is kept, and its blocks are read again.
    QCOMPARE(reader->readAheadHeld(), qint64(0));
    QVERIFY(reader->addFile(info, false, stamp));
    QVERIFY(reader->requestNextFileBlock());
    QTRY_COMPARE(task->failures, QList<TransferFileResult>{TransferFileResult(expected)});
}

void tst_FileTransferController::versionPicksStrategy_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<bool>("byTime");
    QTest::newRow("version 1 paces by time") << 1 << true;
    QTest::newRow("version 2 paces by acknowledgement") << 2 << false;
}

void tst_FileTransferController::versionPicksStrategy()
{
    QFETCH(int, version);
    QFETCH(bool, byTime);
    BlockReaderFixture fixture(0);
    // A version byte of 0 tells nothing: no reader yet, and the first real version makes it.
    QVERIFY(!fileTransferControllerOf(fixture.channel));
    fixture.channel->onRecieveHostVersion(qint8(version));
    fixture.reader = fileTransferControllerOf(fixture.channel);
    QVERIFY(fixture.reader);
    fixture.channel->onRecieveHostVersion(qint8(3 - version));
    QCOMPARE(fileTransferControllerOf(fixture.channel), fixture.reader);
    QCOMPARE(bool(qobject_cast<TimeBlockSendStrategy *>(fixture.reader->getStrategy())), byTime);
    QCOMPARE(bool(qobject_cast<AckRespondBlockSendStrategy *>(fixture.reader->getStrategy())), !byTime);
    QCOMPARE(fixture.reader->getConfigDir(), QDir::toNativeSeparators(fixture.dir.path() + QStringLiteral("/config")));
}

void tst_FileTransferController::workerStopsWithChannel()
{
    const int before = settledThreadCount();
    for (int round = 0; round < 20; ++round) {
        BlockReaderFixture fixture(2);
        fixture.send(QStringLiteral("a"), 2 * Sizes::FileBlockBytes);
        QVERIFY(fixture.reader->requestNextFileBlock());
        QTRY_VERIFY(!fixture.channel->blocks.isEmpty());
        fixture.channel->unInit();
        QVERIFY(!fixture.reader->hasThread());
    }
    QTRY_COMPARE(processThreadCount(), before);
}

void tst_FileTransferController::sendResumeFileLastsWhileItsOwnerSends_data()
{
    QTest::addColumn<bool>("twoConnections");
    QTest::newRow("two files on one connection") << false;
    // The devices of one send: a reader each, one write directory.
    QTest::newRow("one file on each of two connections") << true;
}

void tst_FileTransferController::sendResumeFileLastsWhileItsOwnerSends()
{
    // One device finishing used to take the record away from the others of the same send.
    QFETCH(bool, twoConnections);
    NearDataCacheManager::instance()->setData({{Keys::ResumeFileKey, QStringLiteral("00112233445566778899aabbccddeeff")}});
    BlockReaderFixture fixture(2);
    BlockReaderFixture otherDevice(2, fixture.dir.path());
    const std::shared_ptr<FileTransferController> secondReader = twoConnections ? otherDevice.reader : fixture.reader;
    NearFileInfo first = fixture.record(QStringLiteral("a"), 1000, 71);
    NearFileInfo second = first;
    first.ownerId = second.ownerId = QStringLiteral("shared-owner");
    second.fileId = QStringLiteral("file-a2");
    second.taskId = 72;
    QVERIFY(fixture.reader->addFile(first, false));
    QCOMPARE(secondReader->getConfigDir(), fixture.reader->getConfigDir());
    const QString path = getContinueConfigPath(fixture.reader->getConfigDir(), QStringLiteral("shared-owner"), Keys::Send);
    // The second record is written over the first: the first lands before it is asked for.
    QVERIFY(drainWorker(testing::readerThread(*fixture.reader)));
    QVERIFY(QFile::exists(path));
    QVERIFY(secondReader->addFile(second, false));
    QVERIFY(drainWorker(testing::readerThread(*secondReader)));

    fixture.reader->removeFile(QStringLiteral("file-a"));
    QTest::qWait(50);
    QVERIFY(QFile::exists(path));
    {
        ContinueConfigFile config(path);
        QVERIFY(config.init(false, QIODevice::ReadOnly));
        QCOMPARE(config.parse(), int(FileSuccess));
        NearFileInfo read;
        QVERIFY(config.getFileInfo(&read));
        QCOMPARE(read.fileId, QStringLiteral("file-a2"));
        QCOMPARE(read.taskId, qint64(72));
        QCOMPARE(read.fileLength, qint64(1000));
        QCOMPARE(read.filePath, second.filePath);
    }
    secondReader->removeFile(QStringLiteral("FILE-A2"));
    QTRY_VERIFY(!QFile::exists(path));
    NearDataCacheManager::instance()->setData({});
}

void tst_FileTransferController::sendResumeFileOutlivesAnEndedConnection()
{
    // Two devices of one send, and the connection to one of them ends in the middle: the other
    // finishing used to delete the record that the first one's recovery reads.
    NearDataCacheManager::instance()->setData({{Keys::ResumeFileKey, QStringLiteral("00112233445566778899aabbccddeeff")}});
    BlockReaderFixture fixture(2);
    BlockReaderFixture lostDevice(2, fixture.dir.path());
    NearFileInfo first = fixture.record(QStringLiteral("a"), 1000, 71);
    first.ownerId = QStringLiteral("shared-owner");
    NearFileInfo second = first;
    second.fileId = QStringLiteral("file-a2");
    second.taskId = 72;
    QVERIFY(fixture.reader->addFile(first, false));
    QVERIFY(drainWorker(testing::readerThread(*fixture.reader)));
    QVERIFY(lostDevice.reader->addFile(second, false));
    QVERIFY(drainWorker(testing::readerThread(*lostDevice.reader)));
    const QString path = getContinueConfigPath(fixture.reader->getConfigDir(), QStringLiteral("shared-owner"), Keys::Send);
    QVERIFY(QFile::exists(path));

    lostDevice.channel->unInit();
    fixture.reader->removeFile(QStringLiteral("file-a"));
    QVERIFY(drainWorker(testing::readerThread(*fixture.reader)));
    QVERIFY(QFile::exists(path));
    // The recovery registers the file anew; once it is done, the record goes.
    QVERIFY(fixture.reader->addFile(second, false));
    fixture.reader->removeFile(QStringLiteral("file-a2"));
    QVERIFY(drainWorker(testing::readerThread(*fixture.reader)));
    QVERIFY(!QFile::exists(path));
    NearDataCacheManager::instance()->setData({});
}

void tst_FileTransferController::withoutKeyNoResumeFile()
{
    NearDataCacheManager::instance()->setData({});
    BlockReaderFixture fixture(2);
    fixture.send(QStringLiteral("a"), 1000);
    QVERIFY(fixture.reader->requestNextFileBlock());
    // The block follows the write that would have been posted before it.
    QTRY_COMPARE(fixture.channel->blocks.size(), 1);
    QVERIFY(!QFile::exists(getContinueConfigPath(fixture.reader->getConfigDir(), QStringLiteral("owner-a"), Keys::Send)));
    QCOMPARE(joined(fixture.channel->blocks), BlockReaderFixture::content(1000));
}

QTEST_MAIN(tst_FileTransferController)
#include "tst_filetransfercontroller.moc"
