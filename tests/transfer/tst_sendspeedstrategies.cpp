#include "nearfield/core/NearDataCacheManager_p.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldKeys_p.h"
#include "nearfield/connection/TaskManager.h"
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
    void ackWindowHoldsTwoBlocks();
    void ackWindowCountsBlocksBeingRead();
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
    QTest::newRow("one block a second") << qint64(512000) << 1000;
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
    fixture.send(QStringLiteral("a"), 5 * 512000);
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
    QCOMPARE(joined(blocks), BlockReaderFixture::content(5 * 512000));
}

void tst_SendSpeedStrategies::timeStrategyLateBlockGoesAtOnce()
{
    const int slotMs = 40;
    setRate(rateForSlot(slotMs));
    BlockReaderFixture fixture(1);
    fixture.channel->write = BlockSinkChannel::Write::Hold;
    fixture.send(QStringLiteral("a"), 2 * 512000);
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
    fixture.send(QStringLiteral("a"), 3 * 512000);
    QVERIFY(fixture.reader->requestNextFileBlock());
    for (int i = 0; i < 3; ++i) {
        QTRY_COMPARE(fixture.channel->blocks.size(), i + 1);
        // Nothing further is read while this block's package is unwritten.
        QTest::qWait(30);
        QCOMPARE(fixture.channel->blocks.size(), i + 1);
        fixture.channel->completeWrite(fixture.channel->blocks.at(i).taskId, true);
    }
    QCOMPARE(joined(fixture.channel->blocks), BlockReaderFixture::content(3 * 512000));
}

void tst_SendSpeedStrategies::timeStrategyGoesOnAfterFailedWrite()
{
    // A failed write used to end the reads of the whole connection.
    setRate(0);
    BlockReaderFixture fixture(1);
    fixture.channel->write = BlockSinkChannel::Write::Hold;
    std::shared_ptr<StubSenderFileTask> a = fixture.send(QStringLiteral("a"), 3 * 512000);
    // Nothing but the strategy itself may ask for the next block here.
    a->removesFileOnFailure = false;
    fixture.send(QStringLiteral("b"), 2 * 512000);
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
    fixture.send(QStringLiteral("a"), 2 * 512000);
    fixture.send(QStringLiteral("b"), 2 * 512000);
    auto *strategy = qobject_cast<TimeBlockSendStrategy *>(fixture.reader->getStrategy());
    QVERIFY(fixture.reader->requestNextFileBlock());
    // a's first block owns the slot; b's first waits in the queue for it.
    QTRY_COMPARE(strategy->queuedCount(), 1);
    QCOMPARE(fixture.channel->blocks.size(), 1);
    fixture.reader->pauseTask(QStringLiteral("file-b"));
    QCOMPARE(strategy->queuedCount(), 0);
    // The queue is empty again: a's next block is read and goes in the next slot.
    QTRY_COMPARE(fixture.channel->blocks.size(), 2);
    QCOMPARE(order({fixture.channel->blocks.at(1)}), (Blocks{{QStringLiteral("file-a"), 512000}}));
    QCOMPARE(fixture.channel->blocksOf(QStringLiteral("file-b")).size(), 0);
}

void tst_SendSpeedStrategies::timeStrategyAcknowledgesOnlyFiledBlocks()
{
    setRate(0);
    BlockReaderFixture fixture(1);
    fixture.channel->write = BlockSinkChannel::Write::Hold;
    std::shared_ptr<StubSenderFileTask> owner = fixture.send(QStringLiteral("a"), 512000);
    // A block task that was never handed over by the strategy.
    auto stray = std::make_shared<SenderBlockTask>(fixture.channel, 777, owner, QByteArray(10, 'x'), NearFileInfo());
    QSignalSpy acks(stray.get(), &SenderBlockTask::respondAck);
    fixture.reader->getStrategy()->onBlockWritten(777, true);
    QTest::qWait(20);
    QCOMPARE(acks.count(), 0);
}

void tst_SendSpeedStrategies::ackWindowHoldsTwoBlocks()
{
    BlockReaderFixture fixture(2);
    fixture.channel->autoAck = false;
    fixture.send(QStringLiteral("a"), 5 * 512000);
    QVERIFY(fixture.reader->requestNextFileBlock());
    QTRY_COMPARE(fixture.channel->blocks.size(), 2);
    // Both written, neither acknowledged: no third read.
    QTest::qWait(50);
    QCOMPARE(fixture.channel->blocks.size(), 2);
    QCOMPARE(fixture.reader->getStrategy()->awaitingAckCount(), 2);
    fixture.channel->ack(fixture.channel->blocks.at(0).taskId);
    QTRY_COMPARE(fixture.channel->blocks.size(), 3);
    QTest::qWait(50);
    QCOMPARE(fixture.channel->blocks.size(), 3);
    fixture.channel->autoAck = true;
    fixture.channel->ack(fixture.channel->blocks.at(1).taskId);
    fixture.channel->ack(fixture.channel->blocks.at(2).taskId);
    QTRY_COMPARE(fixture.channel->blocks.size(), 5);
    QCOMPARE(joined(fixture.channel->blocks), BlockReaderFixture::content(5 * 512000));
}

void tst_SendSpeedStrategies::ackWindowCountsBlocksBeingRead()
{
    // The write and the acknowledgement of one block could each start a read, so on a slow
    // disk more blocks than the window were read and sent unacknowledged.
    BlockReaderFixture fixture(2);
    fixture.channel->autoAck = false;
    fixture.channel->write = BlockSinkChannel::Write::Hold;
    fixture.send(QStringLiteral("a"), 8 * 512000);
    BlockSinkChannel &peer = *fixture.channel;
    QVERIFY(fixture.reader->requestNextFileBlock());
    QTRY_COMPARE(peer.blocks.size(), 1);
    peer.completeWrite(peer.blocks.at(0).taskId, true);
    QTRY_COMPARE(peer.blocks.size(), 2);
    peer.ack(peer.blocks.at(0).taskId);
    QTRY_COMPARE(peer.blocks.size(), 3);

    WorkerGate slowDisk(testing::readerThread(*fixture.reader));
    peer.completeWrite(peer.blocks.at(1).taskId, true);
    peer.ack(peer.blocks.at(1).taskId);
    QCOMPARE(fixture.reader->pendingReadCount(), 1);
    peer.completeWrite(peer.blocks.at(2).taskId, true);
    QCOMPARE(fixture.reader->pendingReadCount(), 1);
    slowDisk.open();
    QTRY_COMPARE(peer.blocks.size(), 4);
    QVERIFY(drainWorker(testing::readerThread(*fixture.reader)));
    QTest::qWait(20);
    QCOMPARE(peer.blocks.size(), 4);
    QCOMPARE(fixture.reader->getStrategy()->awaitingAckCount(), 2);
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
    std::shared_ptr<StubSenderFileTask> a = fixture.send(QStringLiteral("a"), 4 * 512000);
    QVERIFY(fixture.reader->requestNextFileBlock());
    QTRY_COMPARE(fixture.channel->blocks.size(), 2);
    QCOMPARE(fixture.reader->getStrategy()->awaitingAckCount(), 2);
    fixture.send(QStringLiteral("b"), 3 * 512000);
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
    QCOMPARE(joined(fixture.channel->blocksOf(QStringLiteral("file-b"))), BlockReaderFixture::content(3 * 512000));
}

QTEST_MAIN(tst_SendSpeedStrategies)
#include "tst_sendspeedstrategies.moc"
