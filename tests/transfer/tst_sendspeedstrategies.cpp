#include "nearfield/core/NearDataCacheManager_p.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldKeys_p.h"
#include "nearfield/connection/TaskManager.h"
#include "nearfield/core/TransferSizes_p.h"
#include "nearfield/transfer/AckRespondBlockSendStrategy.h"
#include "nearfield/transfer/FileTransferController.h"
#include "nearfield/transfer/SenderBlockTask.h"
#include "nearfield/transfer/TimeBlockSendStrategy.h"

#include "BlockSinkChannel.h"
#include "WorkerGate.h"

#include <QtTest>

using namespace Nearfield;

namespace {

// A rate whose block slot is the given number of milliseconds.
qint64 rateForSlot(int slotMs)
{
    return FileTransferController::blockSize * 1000 / slotMs;
}

void setRate(qint64 bytesPerSecond)
{
    QMap<QString, QVariant> settings;
    if (bytesPerSecond != 0)
        settings.insert(Keys::DataSendPerSecond, bytesPerSecond);
    NearDataCacheManager::instance()->setData(settings);
}

} // namespace

class tst_SendSpeedStrategies : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void durationForRate_data();
    void durationForRate();
    void timeStrategyPacesBlocks();
    void timeStrategyLateBlockGoesAtOnce();
    void timeStrategyWithoutPacingWaitsForWrite();
    void timeStrategyGoesOnAfterFailedWrite();
    void timeStrategyDropsOnlyThatFile();
    void timeStrategyAcknowledgesOnlyFiledBlocks();
    void ackWindowOfOneFile();
    void ackWindowOfTheConnection();
    void ackWindowCountsBlocksBeingRead();
    void ackStrategyKeepsToTheRate_data();
    void ackStrategyKeepsToTheRate();
    void ackStrategyWithoutRateSendsAtOnce();
    void ackWindowDoesNotWedge_data();
    void ackWindowDoesNotWedge();
};

void tst_SendSpeedStrategies::initTestCase()
{
    NearObjectManager::instance();
}

void tst_SendSpeedStrategies::cleanup()
{
    setRate(0);
}

void tst_SendSpeedStrategies::durationForRate_data()
{
    QTest::addColumn<qint64>("rate");
    QTest::addColumn<qint32>("durationMs");
    QTest::newRow("absent or 0") << qint64(0) << 0;
    QTest::newRow("negative") << qint64(-5) << 0;
    QTest::newRow("1 MiB/s") << qint64(1048576) << 488;
    QTest::newRow("one block a second") << Sizes::FileBlockBytes << 1000;
    QTest::newRow("the cap") << qint64(83886080) << 6;
    QTest::newRow("above the cap") << qint64(1000000000) << 6;
}

void tst_SendSpeedStrategies::durationForRate()
{
    QFETCH(qint64, rate);
    QFETCH(qint32, durationMs);
    QCOMPARE(TimeBlockSendStrategy::durationForRate(rate), durationMs);
    setRate(rate);
    TimeBlockSendStrategy fromSetting{std::weak_ptr<FileTransferController>()};
    QCOMPARE(fromSetting.getPerBlockDuration(), durationMs);
}

void tst_SendSpeedStrategies::timeStrategyPacesBlocks()
{
    const int slotMs = 80;
    setRate(rateForSlot(slotMs));
    BlockReaderFixture fixture(1);
    fixture.send(QStringLiteral("a"), 5 * Sizes::FileBlockBytes);
    QVERIFY(fixture.reader->requestNextFileBlock());
    QTRY_COMPARE_WITH_TIMEOUT(fixture.channel->blocks.size(), 5, 5000);
    const QList<QueuedBlock> &blocks = fixture.channel->blocks;
    // Slots are timed where a block is handed on; the channel sees it a hop later, and on a busy
    // machine one hop can be late by a few milliseconds, which shortens the next gap as seen here.
    const int lateHopMs = 15;
    for (int i = 1; i < blocks.size(); ++i) {
        const qint64 gap = blocks.at(i).atMs - blocks.at(i - 1).atMs;
        QVERIFY2(gap >= slotMs - lateHopMs && gap < slotMs + 60, qPrintable(QStringLiteral("gap %1 ms").arg(gap)));
    }
    const qint64 span = blocks.last().atMs - blocks.first().atMs;
    QVERIFY2(span >= (blocks.size() - 1) * slotMs - lateHopMs, qPrintable(QStringLiteral("span %1 ms").arg(span)));
    QCOMPARE(joined(blocks), BlockReaderFixture::content(5 * Sizes::FileBlockBytes));
}

void tst_SendSpeedStrategies::timeStrategyLateBlockGoesAtOnce()
{
    const int slotMs = 40;
    setRate(rateForSlot(slotMs));
    BlockReaderFixture fixture(1);
    fixture.channel->write = BlockSinkChannel::Write::Hold;
    fixture.send(QStringLiteral("a"), 2 * Sizes::FileBlockBytes);
    QVERIFY(fixture.reader->requestNextFileBlock());
    QTRY_COMPARE(fixture.channel->blocks.size(), 1);
    // The write takes longer than the slot: the next block goes as soon as it was read.
    QElapsedTimer held;
    held.start();
    QTRY_VERIFY(held.elapsed() >= 2 * slotMs);
    const qint64 writtenAt = fixture.channel->clock.elapsed();
    fixture.channel->completeWrite(fixture.channel->blocks.at(0).taskId, true);
    QTRY_COMPARE(fixture.channel->blocks.size(), 2);
    const qint64 wait = fixture.channel->blocks.at(1).atMs - writtenAt;
    QVERIFY2(wait < slotMs, qPrintable(QStringLiteral("waited %1 ms").arg(wait)));
}

void tst_SendSpeedStrategies::timeStrategyWithoutPacingWaitsForWrite()
{
    setRate(0);
    BlockReaderFixture fixture(1);
    auto *strategy = qobject_cast<TimeBlockSendStrategy *>(fixture.reader->getStrategy());
    QVERIFY(strategy);
    QCOMPARE(strategy->getPerBlockDuration(), 0);
    fixture.channel->write = BlockSinkChannel::Write::Hold;
    fixture.send(QStringLiteral("a"), 3 * Sizes::FileBlockBytes);
    QVERIFY(fixture.reader->requestNextFileBlock());
    for (int i = 0; i < 3; ++i) {
        QTRY_COMPARE(fixture.channel->blocks.size(), i + 1);
        // Nothing further is read while this block's package is unwritten.
        QTest::qWait(30);
        QCOMPARE(fixture.channel->blocks.size(), i + 1);
        fixture.channel->completeWrite(fixture.channel->blocks.at(i).taskId, true);
    }
    QCOMPARE(joined(fixture.channel->blocks), BlockReaderFixture::content(3 * Sizes::FileBlockBytes));
}

void tst_SendSpeedStrategies::timeStrategyGoesOnAfterFailedWrite()
{
    // A failed write used to end the reads of the whole connection.
    setRate(0);
    BlockReaderFixture fixture(1);
    fixture.channel->write = BlockSinkChannel::Write::Hold;
    std::shared_ptr<StubSenderFileTask> a = fixture.send(QStringLiteral("a"), 3 * Sizes::FileBlockBytes);
    // Nothing but the strategy itself may ask for the next block here.
    a->removesFileOnFailure = false;
    fixture.send(QStringLiteral("b"), 2 * Sizes::FileBlockBytes);
    QVERIFY(fixture.reader->requestNextFileBlock());
    QTRY_COMPARE(fixture.channel->blocks.size(), 1);
    fixture.channel->completeWrite(fixture.channel->blocks.at(0).taskId, false);
    QCOMPARE(a->failures, QList<TransferFileResult>{FileNotSent});
    fixture.channel->write = BlockSinkChannel::Write::Auto;
    QTRY_COMPARE(fixture.channel->blocksOf(QStringLiteral("file-b")).size(), 2);
    QCOMPARE(fixture.channel->blocksOf(QStringLiteral("file-a")).size(), 1);
}

void tst_SendSpeedStrategies::timeStrategyDropsOnlyThatFile()
{
    const int slotMs = 150;
    setRate(rateForSlot(slotMs));
    BlockReaderFixture fixture(1);
    fixture.send(QStringLiteral("a"), 2 * Sizes::FileBlockBytes);
    fixture.send(QStringLiteral("b"), 2 * Sizes::FileBlockBytes);
    auto *strategy = qobject_cast<TimeBlockSendStrategy *>(fixture.reader->getStrategy());
    QVERIFY(fixture.reader->requestNextFileBlock());
    // a's first block owns the slot; b's first waits in the queue for it.
    QTRY_COMPARE(strategy->queuedCount(), 1);
    QCOMPARE(fixture.channel->blocks.size(), 1);
    fixture.reader->pauseTask(QStringLiteral("file-b"));
    QCOMPARE(strategy->queuedCount(), 0);
    // The queue is empty again: a's next block is read and goes in the next slot.
    QTRY_COMPARE(fixture.channel->blocks.size(), 2);
    QCOMPARE(order({fixture.channel->blocks.at(1)}), (Blocks{{QStringLiteral("file-a"), Sizes::FileBlockBytes}}));
    QCOMPARE(fixture.channel->blocksOf(QStringLiteral("file-b")).size(), 0);
}

void tst_SendSpeedStrategies::timeStrategyAcknowledgesOnlyFiledBlocks()
{
    setRate(0);
    BlockReaderFixture fixture(1);
    fixture.channel->write = BlockSinkChannel::Write::Hold;
    std::shared_ptr<StubSenderFileTask> owner = fixture.send(QStringLiteral("a"), Sizes::FileBlockBytes);
    // A block task that was never handed over by the strategy.
    auto stray = std::make_shared<SenderBlockTask>(fixture.channel, 777, owner, QByteArray(10, 'x'), NearFileInfo());
    QSignalSpy acks(stray.get(), &SenderBlockTask::respondAck);
    fixture.reader->getStrategy()->onBlockWritten(777, true);
    QTest::qWait(20);
    QCOMPARE(acks.count(), 0);
}

void tst_SendSpeedStrategies::ackWindowOfOneFile()
{
    const int window = AckRespondBlockSendStrategy::defaultWindow;
    BlockReaderFixture fixture(2);
    fixture.channel->autoAck = false;
    const int total = window + 3;
    fixture.send(QStringLiteral("a"), total * Sizes::FileBlockBytes);
    QVERIFY(fixture.reader->requestNextFileBlock());
    QTRY_COMPARE(fixture.channel->blocks.size(), window);
    // All written, none acknowledged: no further read, though the connection has room.
    QTest::qWait(50);
    QCOMPARE(fixture.channel->blocks.size(), window);
    QCOMPARE(fixture.reader->getStrategy()->awaitingAckCount(), window);
    fixture.channel->ack(fixture.channel->blocks.at(0).taskId);
    QTRY_COMPARE(fixture.channel->blocks.size(), window + 1);
    QTest::qWait(50);
    QCOMPARE(fixture.channel->blocks.size(), window + 1);
    fixture.channel->autoAck = true;
    for (int i = 1; i <= window; ++i)
        fixture.channel->ack(fixture.channel->blocks.at(i).taskId);
    QTRY_COMPARE(fixture.channel->blocks.size(), total);
    QCOMPARE(joined(fixture.channel->blocks), BlockReaderFixture::content(total * Sizes::FileBlockBytes));
}

void tst_SendSpeedStrategies::ackWindowOfTheConnection()
{
    // Each file's window alone put a window of blocks per file in flight: a hundred files in
    // rotation outran what the receiver lets wait for its disk.
    const int window = AckRespondBlockSendStrategy::defaultWindow;
    const int ceiling = AckRespondBlockSendStrategy::connectionWindow;
    const int files = ceiling + 2;
    const int blocksPerFile = 3;
    BlockReaderFixture fixture(2);
    BlockSinkChannel &peer = *fixture.channel;
    peer.autoAck = false;
    QStringList fileIds;
    for (int i = 0; i < files; ++i) {
        fixture.send(QStringLiteral("f%1").arg(i), blocksPerFile * Sizes::FileBlockBytes);
        fileIds.append(QStringLiteral("file-f%1").arg(i));
    }
    BlockSendSpeedStrategyBase *strategy = fixture.reader->getStrategy();
    const auto withinWindows = [&] {
        for (const QString &fileId : fileIds) {
            if (strategy->awaitingAckCount(fileId) > window)
                return false;
        }
        return strategy->awaitingAckCount() <= ceiling;
    };
    QVERIFY(fixture.reader->requestNextFileBlock());
    QTRY_COMPARE(peer.blocks.size(), ceiling);
    QTest::qWait(50);
    QCOMPARE(peer.blocks.size(), ceiling);
    QVERIFY(withinWindows());
    // Files take turns: the first blocks are one of each file, in rotation.
    for (int i = 0; i < ceiling; ++i)
        QCOMPARE(peer.blocks.at(i).fileId, fileIds.at(i));

    // One acknowledgement frees one place, for the next file in turn.
    peer.ack(peer.blocks.at(0).taskId);
    QTRY_COMPARE(peer.blocks.size(), ceiling + 1);
    QCOMPARE(peer.blocks.last().fileId, fileIds.at(ceiling));
    // A paused or cancelled file gives its places back at once.
    fixture.reader->pauseTask(fileIds.at(1));
    fixture.reader->cancelTask(fileIds.at(2));
    QTRY_COMPARE(peer.blocks.size(), ceiling + 3);
    QTest::qWait(50);
    QCOMPARE(peer.blocks.size(), ceiling + 3);
    QVERIFY(withinWindows());
    QCOMPARE(strategy->awaitingAckCount(), ceiling);

    // Acknowledged from now on, the other files all arrive whole.
    peer.autoAck = true;
    for (const QueuedBlock &block : QList<QueuedBlock>(peer.blocks))
        peer.ack(block.taskId);
    QTRY_COMPARE(peer.blocks.size(), (files - 2) * blocksPerFile + 2);
    for (int i = 0; i < files; ++i) {
        if (i == 1 || i == 2)
            continue;
        QCOMPARE(joined(peer.blocksOf(fileIds.at(i))),
                 BlockReaderFixture::content(blocksPerFile * Sizes::FileBlockBytes));
    }
}

void tst_SendSpeedStrategies::ackWindowCountsBlocksBeingRead()
{
    // The write and the acknowledgement of one block could each start a read, so on a slow
    // disk more blocks than the window were read and sent unacknowledged.
    const int window = AckRespondBlockSendStrategy::defaultWindow;
    BlockReaderFixture fixture(2);
    fixture.channel->autoAck = false;
    fixture.channel->write = BlockSinkChannel::Write::Hold;
    fixture.send(QStringLiteral("a"), 8 * Sizes::FileBlockBytes);
    BlockSinkChannel &peer = *fixture.channel;
    QVERIFY(fixture.reader->requestNextFileBlock());
    QTRY_COMPARE(peer.blocks.size(), window);

    WorkerGate slowDisk(testing::readerThread(*fixture.reader));
    peer.completeWrite(peer.blocks.at(0).taskId, true);
    peer.ack(peer.blocks.at(0).taskId);
    QCOMPARE(fixture.reader->pendingReadCount(), 1);
    for (int i = 1; i < window; ++i)
        peer.completeWrite(peer.blocks.at(i).taskId, true);
    QCOMPARE(fixture.reader->pendingReadCount(), 1);
    slowDisk.open();
    QTRY_COMPARE(peer.blocks.size(), window + 1);
    QVERIFY(drainWorker(testing::readerThread(*fixture.reader)));
    QTest::qWait(20);
    QCOMPARE(peer.blocks.size(), window + 1);
    QCOMPARE(fixture.reader->getStrategy()->awaitingAckCount(), window);
}

void tst_SendSpeedStrategies::ackStrategyKeepsToTheRate_data()
{
    QTest::addColumn<int>("files");
    QTest::newRow("one file") << 1;
    // The rate is the connection's, whatever the number of files sharing it.
    QTest::newRow("more files than the connection's window") << AckRespondBlockSendStrategy::connectionWindow + 3;
}

void tst_SendSpeedStrategies::ackStrategyKeepsToTheRate()
{
    // The rate used to pace only peers of version 1; between two hosts of this library it
    // did nothing.
    QFETCH(int, files);
    setRate(Sizes::FileBlockBytes); // one block a second
    BlockReaderFixture fixture(2);
    auto *strategy = qobject_cast<AckRespondBlockSendStrategy *>(fixture.reader->getStrategy());
    QVERIFY(strategy);
    qint64 nowMs = 100000;
    strategy->setClock([&nowMs] { return nowMs; });
    for (int i = 0; i < files; ++i)
        fixture.send(QStringLiteral("f%1").arg(i), 6 * Sizes::FileBlockBytes);
    BlockSinkChannel &peer = *fixture.channel;
    const auto sentAfter = [&](qint64 ms) {
        nowMs = 100000 + ms;
        strategy->onPaceTimeout();
        QTest::qWait(5);
        return peer.blocks.size();
    };
    QVERIFY(fixture.reader->requestNextFileBlock());
    // The first block goes at once; those read behind it wait for their time, and what waits
    // counts against the window.
    QTRY_VERIFY(strategy->pacedCount() > 0);
    QCOMPARE(peer.blocks.size(), 1);
    QVERIFY(strategy->pacedCount() + strategy->awaitingAckCount() + fixture.reader->pendingReadCount()
            <= AckRespondBlockSendStrategy::connectionWindow);
    QCOMPARE(sentAfter(999), 1);
    QCOMPARE(sentAfter(1000), 2);
    QCOMPARE(sentAfter(1999), 2);
    QCOMPARE(sentAfter(2000), 3);
    // An idle stretch earns no burst: one block, and the next a whole slot later.
    QCOMPARE(sentAfter(5000), 4);
    QCOMPARE(sentAfter(5999), 4);
    QCOMPARE(sentAfter(6000), 5);
    QVERIFY(strategy->pacedCount() + strategy->awaitingAckCount() + fixture.reader->pendingReadCount()
            <= AckRespondBlockSendStrategy::connectionWindow);
}

void tst_SendSpeedStrategies::ackStrategyWithoutRateSendsAtOnce()
{
    setRate(0);
    BlockReaderFixture fixture(2);
    auto *strategy = qobject_cast<AckRespondBlockSendStrategy *>(fixture.reader->getStrategy());
    QVERIFY(strategy);
    // A clock that never moves: without a rate nothing waits for it.
    strategy->setClock([] { return qint64(0); });
    fixture.send(QStringLiteral("a"), 6 * Sizes::FileBlockBytes);
    QVERIFY(fixture.reader->requestNextFileBlock());
    QTRY_COMPARE(fixture.channel->blocks.size(), 6);
    QCOMPARE(strategy->pacedCount(), 0);
}

void tst_SendSpeedStrategies::ackWindowDoesNotWedge_data()
{
    QTest::addColumn<QString>("what");
    QTest::newRow("block dropped by the send queue") << QStringLiteral("dropped");
    QTest::newRow("block task cancelled") << QStringLiteral("cancelled");
    QTest::newRow("file cancelled with blocks in flight") << QStringLiteral("file cancelled");
    QTest::newRow("file paused with blocks in flight") << QStringLiteral("file paused");
    QTest::newRow("block tasks ended without a word") << QStringLiteral("silent end");
}

void tst_SendSpeedStrategies::ackWindowDoesNotWedge()
{
    // One file whose blocks never got their acknowledgement used to hold every later file of
    // the connection at its first block, with no error.
    QFETCH(QString, what);
    BlockReaderFixture fixture(2);
    fixture.channel->autoAck = false;
    std::shared_ptr<StubSenderFileTask> a = fixture.send(QStringLiteral("a"), 4 * Sizes::FileBlockBytes);
    QVERIFY(fixture.reader->requestNextFileBlock());
    const int window = AckRespondBlockSendStrategy::defaultWindow;
    QTRY_COMPARE(fixture.channel->blocks.size(), window);
    QCOMPARE(fixture.reader->getStrategy()->awaitingAckCount(), window);
    fixture.send(QStringLiteral("b"), 3 * Sizes::FileBlockBytes);
    fixture.channel->autoAck = true;

    const QList<QueuedBlock> inFlight = fixture.channel->blocks;
    if (what == QLatin1String("dropped")) {
        fixture.channel->completeWrite(inFlight.at(0).taskId, false);
        fixture.channel->completeWrite(inFlight.at(1).taskId, false);
    } else if (what == QLatin1String("cancelled")) {
        for (const QueuedBlock &block : inFlight)
            fixture.reader->getStrategy()->findBlockTask(block.taskId).lock()->cancel();
    } else if (what == QLatin1String("file cancelled")) {
        fixture.reader->cancelTask(QStringLiteral("file-a"));
    } else if (what == QLatin1String("file paused")) {
        fixture.reader->pauseTask(QStringLiteral("file-a"));
    } else {
        for (const QueuedBlock &block : inFlight)
            fixture.reader->getStrategy()->findBlockTask(block.taskId).lock()->finish();
        // As b's acceptance by the peer asks for its first block.
        QTRY_VERIFY(fixture.reader->getStrategy()->findBlockTask(inFlight.at(0).taskId).expired());
        fixture.reader->resumeTask(QStringLiteral("file-b"), -1);
    }
    QTRY_COMPARE(fixture.channel->blocksOf(QStringLiteral("file-b")).size(), 3);
    QCOMPARE(joined(fixture.channel->blocksOf(QStringLiteral("file-b"))),
             BlockReaderFixture::content(3 * Sizes::FileBlockBytes));
}

QTEST_MAIN(tst_SendSpeedStrategies)
#include "tst_sendspeedstrategies.moc"
