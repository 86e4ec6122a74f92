#include "nearfield/core/FileDataImpl_p.h"
#include "nearfield/core/FileTransferReply.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldJson_p.h"
#include "nearfield/core/NearfieldKeys_p.h"
#include "nearfield/core/TransferSizes_p.h"
#include "nearfield/transfer/AckRespondBlockSendStrategy.h"
#include "nearfield/transfer/ChannelFileControllers.h"
#include "nearfield/transfer/FileInfoProcess.h"
#include "nearfield/transfer/VersionMd5Caler.h"
#include "nearfield/transfer/SenderFileTask.h"

#include "BlockSinkChannel.h"
#include "ReplyTypes.h"
#include "WorkerGate.h"

#include <QUuid>
#include <QtTest>
#include <QtEndian>

using namespace Nearfield;

namespace {

using States = QList<QPair<int, int>>;

// Each (status, result) the host was told about the send (of fileId only, when given), in
// order; progress only once.
States statesOf(const QSignalSpy &spy, const QString &fileId = QString())
{
    States states;
    for (const QList<QVariant> &arguments : spy) {
        const auto reply = arguments.at(0).value<FileTransferReply>();
        if (!fileId.isEmpty() && reply.getFileId() != fileId)
            continue;
        const QPair<int, int> state{reply.getTransferFileStatus(), reply.getFileResult()};
        if (state.first == FileProgress && !states.isEmpty() && states.last() == state)
            continue;
        states.append(state);
    }
    return states;
}

// Holds one send together with its spies. The fixture must stay declared before the reports spy,
// because members are built in declaration order and the spy attaches to the fixture's observer
// center.
struct SendRun
{
    explicit SendRun(int version = 2)
        : fixture(version)
        , reports(fixture.services.observerCenter.get(), &NearfieldObserverCenter::sendFileStateChange)
    {
    }

    std::shared_ptr<SenderFileTask> start(const QString &path, qint32 checkType = 1)
    {
        data = std::make_shared<FileDataImpl>();
        NearFileInfo info;
        info.filePath = path;
        info.checkType = checkType;
        data->setFileInfo(info);
        // The id 5001 is what the tests later pass to ack() and writeRequest() to reach this task.
        task = std::make_shared<SenderFileTask>(fixture.channel, 5001, fixture.services.fileInfoProcess, data, true);
        // The spy is attached before the task is handed to the channel, so that even an immediate
        // end is counted.
        ended = std::make_unique<QSignalSpy>(task.get(), &Task::taskFinish);
        fixture.channel->addTask(task);
        return task;
    }

    BlockReaderFixture fixture;
    QSignalSpy reports;
    std::shared_ptr<FileDataImpl> data;
    std::shared_ptr<SenderFileTask> task;
    std::unique_ptr<QSignalSpy> ended;
};

} // namespace

class tst_SenderFileTask : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();

    void sendsWholeFile_data();
    void sendsWholeFile();
    void acknowledgementEndsSend_data();
    void acknowledgementEndsSend();
    void unreadableSourceFailsAtOnce_data();
    void unreadableSourceFailsAtOnce();
    void withoutReaderFailsWith18();
    void unwrittenRequestKeepsTask();
    void refusedBlockFailsFile();
    void freshIdsGoIntoSharedData();
    void idFromUuid_data();
    void idFromUuid();
    void endedWhileDigestWaits_data();
    void endedWhileDigestWaits();
    void busyAnswerAsPlaceIsGrantedAsksAgain();
};

void tst_SenderFileTask::initTestCase()
{
    NearObjectManager::instance();
    registerReplyTypes();
}

void tst_SenderFileTask::sendsWholeFile_data()
{
    QTest::addColumn<qint64>("size");
    QTest::newRow("empty") << qint64(0);
    QTest::newRow("one byte") << qint64(1);
    QTest::newRow("one byte past a block") << Sizes::FileBlockBytes + 1;
}

void tst_SenderFileTask::sendsWholeFile()
{
    QFETCH(qint64, size);
    SendRun run;
    const QString path = run.fixture.makeFile(QStringLiteral("source"), size);
    run.start(path);
    QTRY_COMPARE(run.fixture.channel->requests.size(), 1);
    const BlockSinkChannel::Request request = run.fixture.channel->requests.at(0);
    QCOMPARE(request.bodyType, AdaptType::StreamInfo);
    QCOMPARE(request.taskId, qint64(5001));
    FileDataImpl announced;
    QVERIFY(announced.fromJsonBytes(request.payload));
    QCOMPARE(announced.getFileInfo().fileLength, size);
    QCOMPARE(announced.getFileInfo().fileId, run.data->getFileId());
    QCOMPARE(announced.getFileInfo().fileMD5.size(), 32);
    QTRY_COMPARE(statesOf(run.reports).size(), 3);

    run.fixture.channel->ack(5001, 2);
    const int blocks = int((size + Sizes::FileBlockBytes - 1) / Sizes::FileBlockBytes);
    QTRY_COMPARE(run.fixture.channel->blocks.size(), blocks);
    QCOMPARE(joined(run.fixture.channel->blocks), BlockReaderFixture::content(size));
    // The last block's acknowledgement comes a pass of the event loop after its write: the
    // file's own final one must not overtake it.
    if (size > 0)
        QTRY_VERIFY(statesOf(run.reports).contains({FileProgress, 0}));
    run.fixture.channel->ack(5001, 0);
    QCOMPARE(run.ended->count(), 1);
    States expected{{FileMd5Running, 0}, {FileRequestBuilt, 0}, {FileRequestSent, 0}, {FileTransferring, 0}};
    if (size > 0)
        expected.append({FileProgress, 0});
    expected.append({FileFinished, 0});
    QCOMPARE(statesOf(run.reports), expected);
    QVERIFY(!run.fixture.reader->findFileInfoByFileId(run.data->getFileId(), nullptr));
}

void tst_SenderFileTask::acknowledgementEndsSend_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("result");
    // For code 1 the result depends on the error number: 1001 maps to a missing file, while a
    // number without a mapping leaves the result unset. The rows with other codes pass error 0 and
    // get their result from the code alone.
    QTest::newRow("failed, file error") << 1 << 1001 << int(FileMissing);
    QTest::newRow("failed, unlisted error") << 1 << 4242 << int(FileResultUnset);
    QTest::newRow("cancelled by the peer") << 3 << 0 << int(FileCancelledByPeer);
    QTest::newRow("code without a handler") << 7 << 0 << int(FileUnknownAck);
    QTest::newRow("continue code to a plain sender") << 4 << 0 << int(FileUnknownAck);
}

void tst_SenderFileTask::acknowledgementEndsSend()
{
    QFETCH(int, code);
    QFETCH(int, error);
    QFETCH(int, result);
    SendRun run;
    run.start(run.fixture.makeFile(QStringLiteral("source"), 1000));
    QTRY_COMPARE(run.fixture.channel->requests.size(), 1);
    QTRY_COMPARE(statesOf(run.reports).size(), 3);
    run.fixture.channel->ack(5001, code, error);
    QCOMPARE(run.ended->count(), 1);
    QCOMPARE(statesOf(run.reports).last(), (QPair<int, int>{FileFailed, result}));
    // A failed send has to take its file out of the reader as well.
    QCOMPARE(run.fixture.reader->fileCount(), 0);
    // The task has ended: a late answer changes nothing.
    run.task->handleAck(AckInfo());
    QCOMPARE(run.ended->count(), 1);
}

void tst_SenderFileTask::unreadableSourceFailsAtOnce_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("missing") << QStringLiteral("missing");
    QTest::newRow("directory") << QStringLiteral("directory");
    // The digest reads the file it opened; the reader then cannot open it. Such a send
    // reported 2 and sent a request that no block followed.
    QTest::newRow("gone before the reader opens it") << QStringLiteral("gone");
}

void tst_SenderFileTask::unreadableSourceFailsAtOnce()
{
    // Such a send used to wait at status 1 for ever.
    QFETCH(QString, kind);
    SendRun run;
    // For the "missing" row nothing is created at this path, so the digest has no file to open.
    const QString path = run.fixture.dir.filePath(kind);
    if (kind == QLatin1String("directory"))
        QVERIFY(QDir().mkdir(path));
    if (kind == QLatin1String("gone"))
        run.fixture.makeFile(kind, 10);
    run.start(path);
    // The digest's answer comes through the event loop, after this.
    if (kind == QLatin1String("gone"))
        QVERIFY(QFile::remove(path));
    QTRY_COMPARE(run.ended->count(), 1);
    // No request state may appear between the digest and the failure, and the channel must have
    // seen no request.
    QCOMPARE(statesOf(run.reports), (States{{FileMd5Running, 0}, {FileFailed, FileMissing}}));
    QVERIFY(run.fixture.channel->requests.isEmpty());
}

void tst_SenderFileTask::withoutReaderFailsWith18()
{
    SendRun run(-1);
    QVERIFY(!fileTransferControllerOf(run.fixture.channel));
    run.start(run.fixture.makeFile(QStringLiteral("source"), 10));
    QTRY_COMPARE(run.ended->count(), 1);
    QCOMPARE(statesOf(run.reports), (States{{FileMd5Running, 0}, {FileFailed, FileComponentMissing}}));
}

void tst_SenderFileTask::unwrittenRequestKeepsTask()
{
    SendRun run;
    run.fixture.channel->requestWrite = BlockSinkChannel::Write::Hold;
    run.start(run.fixture.makeFile(QStringLiteral("source"), 10));
    QTRY_COMPARE(run.fixture.channel->requests.size(), 1);
    // A failed write of the request is reported to the host, but it does not end the task: no
    // taskFinish is emitted and the reader still holds the file.
    run.fixture.channel->writeRequest(5001, false);
    QCOMPARE(statesOf(run.reports).last(), (QPair<int, int>{FileFailed, FileNotSent}));
    QCOMPARE(run.ended->count(), 0);
    QCOMPARE(run.fixture.reader->fileCount(), 1);
}

void tst_SenderFileTask::refusedBlockFailsFile()
{
    // A peer that answers a block with code 1 no longer gets the rest of the file.
    const int window = AckRespondBlockSendStrategy::defaultWindow;
    SendRun run;
    run.fixture.channel->autoAck = false;
    // Blocks read while the digest was made all go at once: the first one's write is
    // completed here, before its answer, since an answer to a block not yet written is ignored.
    run.fixture.channel->write = BlockSinkChannel::Write::Hold;
    run.start(run.fixture.makeFile(QStringLiteral("source"), (window + 3) * Sizes::FileBlockBytes));
    QTRY_COMPARE(run.fixture.channel->requests.size(), 1);
    // Acknowledged only once written, or the registry ignores the answer.
    QTRY_COMPARE(statesOf(run.reports).size(), 3);
    run.fixture.channel->ack(5001, 2);
    QTRY_COMPARE(run.fixture.channel->blocks.size(), window);
    run.fixture.channel->completeWrite(run.fixture.channel->blocks.at(0).taskId, true);
    run.fixture.channel->ack(run.fixture.channel->blocks.at(0).taskId, 1, 1009);
    QCOMPARE(run.ended->count(), 1);
    QCOMPARE(statesOf(run.reports).last(), (QPair<int, int>{FileFailed, FileWriteFailed}));
    QTest::qWait(30);
    QCOMPARE(run.fixture.channel->blocks.size(), window);
}

void tst_SenderFileTask::idFromUuid_data()
{
    QTest::addColumn<QString>("uuid");
    QTest::newRow("zero") << QStringLiteral("{00000000-0000-0000-0000-000000000000}");
    QTest::newRow("all ones") << QStringLiteral("{ffffffff-ffff-ffff-ffff-ffffffffffff}");
    QTest::newRow("mixed") << QStringLiteral("{1b4e28ba-2fa1-11d2-883f-0016d3cca427}");
    QTest::newRow("letters first") << QStringLiteral("{deadbeef-0123-4567-89ab-cdef01234567}");
    for (int i = 0; i < 4; ++i)
        QTest::newRow(qPrintable(QStringLiteral("random %1").arg(i))) << QUuid::createUuid().toString();
}

// Owner and file ids are compared with the ones records and peers kept: made from a UUID as
// they always were, from the bytes of its text.
void tst_SenderFileTask::idFromUuid()
{
    QFETCH(QString, uuid);
    const QUuid id(uuid);
    const QByteArray hex = id.toByteArray(QUuid::Id128);
    const qint64 first = qFromBigEndian<qint64>(hex.left(8).constData());
    const qint64 third = qFromBigEndian<qint64>(hex.mid(16, 8).constData());
    QCOMPARE(SenderFileTask::taskIdFromUuid(id), QString::number(first ^ third));
}

void tst_SenderFileTask::freshIdsGoIntoSharedData()
{
    BlockReaderFixture fixture(2);
    auto data = std::make_shared<FileDataImpl>();
    // The tasks are only constructed, never added to the channel: the last argument already takes
    // effect in the constructor, where true writes fresh ids into the shared data.
    SenderFileTask first(fixture.channel, 1, fixture.services.fileInfoProcess, data, true);
    // Copied now, because building the second task replaces the owner id in the same data object.
    const QString firstOwner = data->getOwnerId();
    bool isNumber = false;
    firstOwner.toLongLong(&isNumber);
    QVERIFY(isNumber);
    SenderFileTask second(fixture.channel, 2, fixture.services.fileInfoProcess, data, true);
    QVERIFY(data->getOwnerId() != firstOwner);
    QCOMPARE(second.getFileInfo().ownerId, data->getOwnerId());
    // The first task sees the data as the second one left it, since both share one object. Two
    // senders built with true on the same data therefore do not keep separate ids.
    QCOMPARE(first.getFileInfo().fileId, data->getFileId());
    SenderFileTask kept(fixture.channel, 3, fixture.services.fileInfoProcess, data, false);
    QCOMPARE(kept.getFileInfo().ownerId, data->getOwnerId());
}

void tst_SenderFileTask::endedWhileDigestWaits_data()
{
    QTest::addColumn<bool>("running");
    QTest::newRow("queued") << false;
    QTest::newRow("running") << true;
}

void tst_SenderFileTask::endedWhileDigestWaits()
{
    // A send cancelled while its digest waits on a digest worker or is between its steps: the
    // digest's late answer must not build or send a request, nor end the send a second time;
    // a file of another connection, its digest on the other worker, goes on.
    QFETCH(bool, running);
    SendRun held;
    SendRun beside;
    const auto workers = startWorkers(2);
    const std::shared_ptr<NearfieldThread> digestWorker = workers[0];
    auto process = makeDeleteLaterShared(new FileInfoProcess(nullptr, workers));
    held.fixture.services.fileInfoProcess = process;
    beside.fixture.services.fileInfoProcess = process;
    // Whole-file digests in small steps, so that "running" is a digest between two steps.
    testing::setWholeDigestStep(1024, 8192);
    const qint64 size = 2 * Sizes::FileBlockBytes + 5;
    std::unique_ptr<WorkerGate> gate;
    if (!running)
        gate = std::make_unique<WorkerGate>(digestWorker);
    held.start(held.fixture.makeFile(QStringLiteral("held"), size), 0);
    QTRY_COMPARE(process->pendingCount(), 1);
    if (running) {
        // The first step has run once a task posted behind it has; the next waits at the gate.
        QVERIFY(drainWorker(digestWorker));
        gate = std::make_unique<WorkerGate>(digestWorker);
    }
    beside.start(beside.fixture.makeFile(QStringLiteral("beside"), size), 0);
    QTRY_COMPARE(beside.fixture.channel->requests.size(), 1);
    QCOMPARE(statesOf(held.reports), (States{{FileMd5Running, 0}}));
    held.task->cancel();
    QCOMPARE(held.ended->count(), 1);
    const States atEnd = statesOf(held.reports);
    gate->open();
    QTRY_COMPARE(process->pendingCount(), 0);
    QVERIFY(drainWorker(digestWorker));
    QCoreApplication::processEvents();
    testing::setWholeDigestStep(0, 0);
    QCOMPARE(statesOf(held.reports), atEnd);
    QVERIFY(held.fixture.channel->requests.isEmpty());
    QCOMPARE(held.ended->count(), 1);
    held.task.reset();
    beside.task.reset();
    process.reset();
    stopWorkers(workers);
}

void tst_SenderFileTask::busyAnswerAsPlaceIsGrantedAsksAgain()
{
    // The request's second busy answer, handled after the retry granted the place but before
    // the request went again, started a second wait that the request then paused: the file was
    // never asked again.
    SendRun run;
    run.fixture.reader->setBusyRetryMs(30, 30);
    run.start(run.fixture.makeFile(QStringLiteral("source"), 1000));
    QTRY_COMPARE(run.fixture.channel->requests.size(), 1);
    QTRY_COMPARE(statesOf(run.reports).size(), 3);
    run.fixture.channel->ack(5001, 1, AckCode1008);
    QVERIFY(run.task->isWaitingForPlace());
    // Both timers are due when the loop next runs: this one's answer is posted as the retry's
    // grant is made, and handled between the grant and the request it posts.
    QTimer::singleShot(5, run.task.get(), [&run] {
        QMetaObject::invokeMethod(run.task.get(), [&run] { run.fixture.channel->ack(5001, 1, AckCode1008); },
                                  Qt::QueuedConnection);
    });
    QThread::msleep(60);
    QTRY_COMPARE(run.fixture.channel->requests.size(), 2);
    QTRY_VERIFY(!run.task->isWaitingForPlace());
    // Busy again: it waits and asks once more.
    run.fixture.channel->ack(5001, 1, AckCode1008);
    QTRY_COMPARE(run.fixture.channel->requests.size(), 3);
    QCOMPARE(run.ended->count(), 0);
}

QTEST_MAIN(tst_SenderFileTask)
#include "tst_senderfiletask.moc"
