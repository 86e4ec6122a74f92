/*
 * Follows single blocks of a file from the reader to the channel and checks how each one ends:
 * acknowledged, unwritten, cancelled, or written and left unanswered. Each test builds its own
 * BlockReaderFixture, queues a file with send() and starts reading with requestNextFileBlock().
 * Blocks reach the channel's list through the event loop, so the tests wait for them before taking
 * a task id from it. From there the test plays socket and peer itself, with completeWrite() and
 * ack(), or acts on the block task that the reader's strategy finds by that id.
 */
#include "nearfield/core/FileTransferReply.h"
#include "nearfield/core/NearDataCacheManager_p.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldKeys_p.h"
#include "nearfield/core/TransferSizes_p.h"
#include "nearfield/transfer/AckRespondBlockSendStrategy.h"
#include "nearfield/transfer/BlockSendSpeedStrategyBase.h"
#include "nearfield/transfer/SenderBlockTask.h"

#include "BlockSinkChannel.h"
#include "ReplyTypes.h"

#include <QtTest>

#include <algorithm>

using namespace Nearfield;

class tst_SenderBlockTask : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();

    void acknowledgedBlockReportsProgress_data();
    void acknowledgedBlockReportsProgress();
    void unwrittenBlockFailsItsFileOnce();
    void cancelledBlockLeavesUnsent();
    void writtenBlockLetsGoOfItsBytes();
};

void tst_SenderBlockTask::initTestCase()
{
    NearObjectManager::instance();
    // QSignalSpy can record only argument types the meta-type system knows, and the progress test
    // reads a FileTransferReply back from one.
    registerReplyTypes();
    // Every whole percent counts.
    NearDataCacheManager::instance()->setData({{Keys::ProgressNotifyPrecision, 1}});
}

void tst_SenderBlockTask::acknowledgedBlockReportsProgress_data()
{
    QTest::addColumn<bool>("paused");
    QTest::newRow("running file") << false;
    QTest::newRow("paused file reports nothing") << true;
}

void tst_SenderBlockTask::acknowledgedBlockReportsProgress()
{
    QFETCH(bool, paused);
    BlockReaderFixture fixture(2);
    // With automatic answers off, the single ack() below is the only possible source of a report.
    fixture.channel->autoAck = false;
    std::shared_ptr<StubSenderFileTask> owner = fixture.send(QStringLiteral("a"), 4 * Sizes::FileBlockBytes);
    QSignalSpy reports(fixture.services.observerCenter.get(), &NearfieldObserverCenter::sendFileStateChange);
    QVERIFY(fixture.reader->requestNextFileBlock());
    // A window's blocks go at once, at most the file's four.
    QTRY_COMPARE(fixture.channel->blocks.size(), std::min(4, AckRespondBlockSendStrategy::defaultWindow));
    // The block is already out when the file pauses, so its acknowledgement arrives for a paused
    // file.
    if (paused)
        fixture.reader->pauseTask(QStringLiteral("file-a"));
    fixture.channel->ack(fixture.channel->blocks.at(0).taskId);
    if (paused) {
        // An absent report cannot be waited for, so the event loop runs a little to let a queued
        // one show up.
        QTest::qWait(20);
        QCOMPARE(reports.count(), 0);
        return;
    }
    QTRY_COMPARE(reports.count(), 1);
    const auto reply = reports.at(0).at(0).value<FileTransferReply>();
    QCOMPARE(reply.getTransferFileStatus(), FileProgress);
    QCOMPARE(reply.getFileResult(), FileSuccess);
    QCOMPARE(reply.getTaskId(), owner->getTaskId());
    QCOMPARE(reply.getFileId(), QStringLiteral("file-a"));
    QCOMPARE(reply.getPort(), quint16(4000));
    // One of four equal blocks is acknowledged: 1 * 100 / 4 = 25.
    QCOMPARE(owner->property("PreTransmissionProgress").toInt(), 25);
}

void tst_SenderBlockTask::unwrittenBlockFailsItsFileOnce()
{
    // A block that never left would leave a hole that the partial digest does not see.
    BlockReaderFixture fixture(2);
    fixture.channel->write = BlockSinkChannel::Write::Hold;
    std::shared_ptr<StubSenderFileTask> owner = fixture.send(QStringLiteral("a"), 2 * Sizes::FileBlockBytes);
    QVERIFY(fixture.reader->requestNextFileBlock());
    QTRY_VERIFY(!fixture.channel->blocks.isEmpty());
    const qint64 id = fixture.channel->blocks.at(0).taskId;
    // The strong reference keeps the task alive for the calls made after it has ended.
    std::shared_ptr<SenderBlockTask> block = fixture.reader->getStrategy()->findBlockTask(id).lock();
    QVERIFY(block);
    QSignalSpy written(block.get(), &SenderBlockTask::sendBlockTask);
    QSignalSpy ended(block.get(), &Task::taskFinish);
    fixture.channel->completeWrite(id, false);
    // The block has already failed: neither a repeated failure nor a cancel may signal again or
    // fail the file twice.
    block->handleSendTaskFinish(false);
    block->cancel();
    QCOMPARE(written.count(), 1);
    QCOMPARE(written.at(0).at(1).toBool(), false);
    QCOMPARE(ended.count(), 1);
    QCOMPARE(owner->failures, QList<TransferFileResult>{FileNotSent});
}

void tst_SenderBlockTask::cancelledBlockLeavesUnsent()
{
    BlockReaderFixture fixture(2);
    // Held, so the block is still unwritten when it is cancelled.
    fixture.channel->write = BlockSinkChannel::Write::Hold;
    fixture.send(QStringLiteral("a"), Sizes::FileBlockBytes);
    QVERIFY(fixture.reader->requestNextFileBlock());
    QTRY_VERIFY(!fixture.channel->blocks.isEmpty());
    const qint64 id = fixture.channel->blocks.at(0).taskId;
    std::shared_ptr<SenderBlockTask> block = fixture.reader->getStrategy()->findBlockTask(id).lock();
    QVERIFY(block);
    QSignalSpy acks(block.get(), &SenderBlockTask::respondAck);
    QSignalSpy ended(block.get(), &Task::taskFinish);
    block->cancel();
    // The late acknowledgement of a cancelled block changes nothing.
    block->handleAck(AckInfo());
    QCOMPARE(acks.count(), 0);
    QCOMPARE(ended.count(), 1);
    // A cancelled block gives its place in the window back at once, without waiting for an answer.
    QCOMPARE(fixture.reader->getStrategy()->awaitingAckCount(), 0);
}

void tst_SenderBlockTask::writtenBlockLetsGoOfItsBytes()
{
    // A peer that paused or cancelled the file drops its blocks unanswered, and their tasks
    // wait until the connection ends: each used to keep its whole block all that time.
    BlockReaderFixture fixture(2);
    fixture.channel->autoAck = false;
    fixture.channel->write = BlockSinkChannel::Write::Hold;
    fixture.send(QStringLiteral("a"), 3 * Sizes::FileBlockBytes);
    QVERIFY(fixture.reader->requestNextFileBlock());
    QTRY_VERIFY(!fixture.channel->blocks.isEmpty());
    const qint64 id = fixture.channel->blocks.at(0).taskId;
    std::shared_ptr<SenderBlockTask> block = fixture.reader->getStrategy()->findBlockTask(id).lock();
    QVERIFY(block);
    // Kept while the package may still fail and fail its file.
    QCOMPARE(block->getBytes().size(), Sizes::FileBlockBytes);
    fixture.channel->completeWrite(id, true);
    // The test still holds the task, so the bytes are gone because the task released them, not
    // because it was destroyed.
    QVERIFY(block->getBytes().isEmpty());
    fixture.reader->pauseTask(QStringLiteral("file-a"));
    // No answer ever came for the written block; pausing its file alone must stop it counting as
    // awaited.
    QCOMPARE(fixture.reader->getStrategy()->awaitingAckCount(), 0);
}

QTEST_MAIN(tst_SenderBlockTask)
#include "tst_senderblocktask.moc"
