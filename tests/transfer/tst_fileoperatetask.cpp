// Pause, resume and cancel of a file being sent, on a channel whose sends the test catches:
// the operate task on the asking side, and the answering tasks the common handler makes.
#include "nearfield/connection/ProtocolHandlers.h"
#include "nearfield/core/CodeTables_p.h"
#include "nearfield/core/FileTransferReply.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldJson_p.h"
#include "nearfield/core/NearfieldKeys_p.h"
#include "nearfield/core/TransferSizes_p.h"
#include "nearfield/transfer/ChannelFileControllers.h"
#include "nearfield/transfer/FileOperateTask.h"
#include "nearfield/transfer/FileOperations.h"
#include "nearfield/transfer/PendingRemovals.h"
#include "nearfield/transfer/ReceivingTaskHandler.h"
#include "nearfield/transfer/RecoveryRights.h"
#include "nearfield/transfer/TaskOperate.h"

#include "BlockSinkChannel.h"
#include "FileStates.h"
#include "ReplyTypes.h"

#include <QtTest>

using namespace Nearfield;

namespace {

constexpr qint64 kFileSize = 3 * Sizes::FileBlockBytes;
constexpr qint64 kOperateId = 7001;

// (code, error) of answers, in order.
using Codes = QList<QPair<int, int>>;

// A file being sent whose pause, resume and cancel act on the block reader as the sender
// file task's do, and are counted.
class OperatedSender : public StubSenderFileTask
{
    Q_OBJECT
public:
    using StubSenderFileTask::StubSenderFileTask;

    void pause() override
    {
        ++pauses;
        if (auto reader = readerOf())
            reader->pauseTask(getFileInfo().fileId);
    }
    void resumeFrom(qint64 offset) override
    {
        resumedFrom.append(offset);
        if (auto reader = readerOf())
            reader->resumeTask(getFileInfo().fileId, offset);
    }
    void resume() override { resumeFrom(-1); }
    void cancel() override
    {
        ++cancels;
        if (auto reader = readerOf())
            reader->cancelTask(getFileInfo().fileId);
        finish();
    }

    int pauses = 0;
    int cancels = 0;
    QList<qint64> resumedFrom;

private:
    std::shared_ptr<FileTransferController> readerOf() const
    {
        const auto channel = getChannel();
        return fileTransferControllerOf(channel);
    }
};

// What the peer knows of the file the tests operate on.
NearFileInfo operatedRecord()
{
    NearFileInfo record;
    record.taskId = 9001;
    record.ownerId = QStringLiteral("owner-operated.bin");
    record.fileId = QStringLiteral("file-operated.bin");
    record.fileLength = kFileSize;
    record.fileMD5 = QStringLiteral("0123456789abcdef0123456789abcdef");
    return record;
}

// One file registered with the reader and paused there, as a host would have it before an
// operation; the blocks stay held so nothing moves.
struct SendingSide
{
    SendingSide()
        : fixture(2)
        , reports(fixture.services.observerCenter.get(), &NearfieldObserverCenter::sendFileStateChange)
    {
        fixture.channel->write = BlockSinkChannel::Write::Hold;
        record = fixture.record(QStringLiteral("operated.bin"), kFileSize, 9001);
        record.fileMD5 = operatedRecord().fileMD5;
        data = std::make_shared<FileDataImpl>();
        data->setFileInfo(record);
        data->setIsSender(true);
        data->setEventData(QStringLiteral("operated"));
        sender = std::make_shared<OperatedSender>(fixture.channel, record.taskId, data);
        // A failure reports and ends, as the sender file task's does.
        sender->removesFileOnFailure = false;
        fixture.channel->addTask(sender);
        fixture.reader->addFile(record, false);
        fixture.reader->pauseTask(record.fileId);
    }

    std::shared_ptr<FileOperateTask> operate(const std::shared_ptr<TaskOperate> &operation, int answerTimeoutMs = 30000)
    {
        auto request = std::make_shared<FileDataImpl>();
        request->setFileInfo(record);
        auto task = std::make_shared<FileOperateTask>(kOperateId, fixture.channel, true, request);
        task->setTaskOperate(operation);
        task->setAnswerTimeoutMs(answerTimeoutMs);
        ended = std::make_unique<QSignalSpy>(task.get(), &Task::taskFinish);
        fixture.channel->addTask(task);
        return task;
    }

    // The peer's answer to the operate request.
    void answer(qint32 code, qint32 error, const QByteArray &msg)
    {
        AckInfo ack;
        ack.code = code;
        ack.error = error;
        ack.msg = QString::fromUtf8(msg);
        Q_EMIT fixture.channel->getSignalObject()->reciveAck(kOperateId, ack);
    }

    bool isPaused() const
    {
        NearFileInfo now;
        return fixture.reader->findFileInfoByFileId(record.fileId, &now) && now.pauseFlag != 0;
    }
    bool isRegistered() const { return fixture.reader->findFileInfoByFileId(record.fileId, nullptr); }

    QList<BlockSinkChannel::Request> requestsOf(AdaptType type) const
    {
        QList<BlockSinkChannel::Request> of;
        for (const BlockSinkChannel::Request &request : fixture.channel->requests) {
            if (request.bodyType == type)
                of.append(request);
        }
        return of;
    }

    BlockReaderFixture fixture;
    QSignalSpy reports;
    NearFileInfo record;
    std::shared_ptr<FileDataImpl> data;
    std::shared_ptr<OperatedSender> sender;
    std::unique_ptr<QSignalSpy> ended;
};

// The file's record as an answer carries it, with another offset or digest.
QByteArray recordJson(NearFileInfo record, qint64 offset, const QString &md5 = QString())
{
    record.fileOffset = offset;
    if (!md5.isEmpty())
        record.fileMD5 = md5;
    AckInfo ack;
    const QByteArray built = buildAckJson(ack, &record);
    AckInfo parsed;
    parseAckJson(built, &parsed);
    return parsed.msg.toUtf8();
}

std::shared_ptr<TaskOperate> operationOf(int bodyType)
{
    return FileOperations::makeTaskOperate(AdaptType(bodyType), true);
}

} // namespace

class tst_FileOperateTask : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void requestWithoutAnswer_data();
    void requestWithoutAnswer();
    void answerDecides_data();
    void answerDecides();
    void peerRequest_data();
    void peerRequest();
    void continueOfAnEndedSendIsRefused();
};

void tst_FileOperateTask::initTestCase()
{
    NearObjectManager::instance();
    registerReplyTypes();
}

void tst_FileOperateTask::requestWithoutAnswer_data()
{
    QTest::addColumn<int>("bodyType");
    QTest::addColumn<QString>("ending"); // "unanswered", "not written" or "closed"
    QTest::addColumn<FileStates>("expected");
    QTest::addColumn<bool>("staysRegistered");
    // A peer without the file never answers: the wait ends, the file stays as it was.
    QTest::newRow("pause, unanswered") << int(AdaptType::StreamPause) << QStringLiteral("unanswered")
                                       << FileStates{{12, 0}, {5, 0}, {5, 1}} << true;
    QTest::newRow("resume, unanswered") << int(AdaptType::StreamContinue) << QStringLiteral("unanswered")
                                        << FileStates{{13, 0}, {6, 0}, {6, 1}} << true;
    // A cancel is complete once the peer has been told.
    QTest::newRow("cancel, unanswered") << int(AdaptType::StreamCancel) << QStringLiteral("unanswered")
                                        << FileStates{{15, 0}, {9, 0}, {9, 1}, {10, 4}} << false;
    QTest::newRow("pause, not written") << int(AdaptType::StreamPause) << QStringLiteral("not written")
                                        << FileStates{{12, 0}, {5, 1}} << true;
    QTest::newRow("cancel, not written") << int(AdaptType::StreamCancel) << QStringLiteral("not written")
                                         << FileStates{{15, 0}, {9, 1}, {10, 4}} << false;
    // The connection ends before the answer: the host heard nothing more, ever.
    QTest::newRow("pause, connection ends") << int(AdaptType::StreamPause) << QStringLiteral("closed")
                                            << FileStates{{12, 0}, {5, 0}, {5, 1}} << false;
    QTest::newRow("resume, connection ends") << int(AdaptType::StreamContinue) << QStringLiteral("closed")
                                             << FileStates{{13, 0}, {6, 0}, {6, 1}} << false;
    QTest::newRow("cancel, connection ends") << int(AdaptType::StreamCancel) << QStringLiteral("closed")
                                             << FileStates{{15, 0}, {9, 0}, {9, 1}, {10, 4}} << false;
}

void tst_FileOperateTask::requestWithoutAnswer()
{
    QFETCH(int, bodyType);
    QFETCH(QString, ending);
    QFETCH(FileStates, expected);
    QFETCH(bool, staysRegistered);
    SendingSide side;
    const bool written = ending != QLatin1String("not written");
    const bool closes = ending == QLatin1String("closed");
    if (!written)
        side.fixture.channel->requestWrite = BlockSinkChannel::Write::Hold;
    side.operate(operationOf(bodyType), closes ? 30000 : 30);
    QCOMPARE(side.requestsOf(AdaptType(bodyType)).size(), 1);
    if (!written)
        side.fixture.channel->writeRequest(kOperateId, false);
    if (closes) {
        // Written, and then the connection ends under the wait for the answer.
        QTRY_COMPARE(fileStatesOf(side.reports).size(), 2);
        side.fixture.channel->unInit();
    }
    QTRY_COMPARE(side.ended->count(), 1);
    QCOMPARE(fileStatesOf(side.reports), expected);
    if (closes)
        return;
    QCOMPARE(side.isRegistered(), staysRegistered);
    if (staysRegistered)
        QVERIFY(side.isPaused());
    // A late answer finds no task and changes nothing.
    side.answer(0, 0, recordJson(side.record, 0));
    QTest::qWait(10);
    QCOMPARE(fileStatesOf(side.reports), expected);
    QCOMPARE(side.ended->count(), 1);
}

void tst_FileOperateTask::answerDecides_data()
{
    QTest::addColumn<int>("bodyType");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("msg");
    QTest::addColumn<FileStates>("expected");
    QTest::addColumn<QList<qint64>>("resumedFrom");
    QTest::addColumn<QList<int>>("failures");

    const FileStates resumeSent{{13, 0}, {6, 0}};
    auto with = [](FileStates states, const QList<QPair<int, int>> &more) {
        states.append(more);
        return states;
    };
    const NearFileInfo record = operatedRecord();
    QTest::newRow("pause answered") << int(AdaptType::StreamPause) << 0 << 0 << QString()
                                    << FileStates{{12, 0}, {5, 0}, {11, 0}} << QList<qint64>{} << QList<int>{};
    QTest::newRow("resume at the receiver's offset")
        << int(AdaptType::StreamContinue) << 4 << 0 << QString::fromUtf8(recordJson(record, Sizes::FileBlockBytes))
        << with(resumeSent, {{11, 0}}) << QList<qint64>{Sizes::FileBlockBytes} << QList<int>{};
    QTest::newRow("resume refused keeps the pause")
        << int(AdaptType::StreamContinue) << 1 << int(AckConfigParseError) << QString::fromUtf8(recordJson(record, 0))
        << with(resumeSent, {{11, FileConfigParseFailed}}) << QList<qint64>{} << QList<int>{};
    QTest::newRow("resume refused without a reason")
        << int(AdaptType::StreamContinue) << 1 << 0 << QString::fromUtf8(recordJson(record, 0))
        << with(resumeSent, {{11, FileResultUnset}}) << QList<qint64>{} << QList<int>{};
    QTest::newRow("resume answered for another file")
        << int(AdaptType::StreamContinue) << 4 << 0
        << QString::fromUtf8(recordJson(record, 0, QStringLiteral("ffffffffffffffffffffffffffffffff")))
        << with(resumeSent, {{11, FileBlockOutside}}) << QList<qint64>{} << QList<int>{};
    QTest::newRow("resume answered with an unreadable record")
        << int(AdaptType::StreamContinue) << 4 << 0 << QStringLiteral("{\"fileLength\":")
        << with(resumeSent, {{11, FilePeerInfoUnreadable}}) << QList<qint64>{} << QList<int>{};
    // Reading from there would go outside the file.
    QTest::newRow("resume beyond the file fails it")
        << int(AdaptType::StreamContinue) << 4 << 0 << QString::fromUtf8(recordJson(record, kFileSize + 1))
        << with(resumeSent, {{10, FileBlockOutside}, {11, FileBlockOutside}}) << QList<qint64>{}
        << QList<int>{FileBlockOutside};
    QTest::newRow("resume below the file fails it")
        << int(AdaptType::StreamContinue) << 4 << 0 << QString::fromUtf8(recordJson(record, -1))
        << with(resumeSent, {{10, FileBlockOutside}, {11, FileBlockOutside}}) << QList<qint64>{}
        << QList<int>{FileBlockOutside};
    // Cancelled when the request left; the answer finds no file task and confirms it.
    QTest::newRow("cancel answered") << int(AdaptType::StreamCancel) << 4 << 0 << QString()
                                     << FileStates{{15, 0}, {9, 0}, {11, 0}, {10, 4}} << QList<qint64>{}
                                     << QList<int>{};
    QTest::newRow("cancel answered as cancelled") << int(AdaptType::StreamCancel) << 3 << 0 << QString()
                                                  << FileStates{{15, 0}, {9, 0}, {11, FileUnknownAck}, {10, 4}}
                                                  << QList<qint64>{} << QList<int>{};
}

void tst_FileOperateTask::answerDecides()
{
    QFETCH(int, bodyType);
    QFETCH(int, code);
    QFETCH(int, error);
    QFETCH(QString, msg);
    QFETCH(FileStates, expected);
    QFETCH(QList<qint64>, resumedFrom);
    QFETCH(QList<int>, failures);
    SendingSide side;
    side.operate(operationOf(bodyType));
    QTRY_COMPARE(fileStatesOf(side.reports).size(), 2);
    side.answer(code, error, msg.toUtf8());
    QCOMPARE(side.ended->count(), 1);
    QCOMPARE(fileStatesOf(side.reports), expected);
    QCOMPARE(side.sender->resumedFrom, resumedFrom);
    QList<int> failed;
    for (TransferFileResult result : side.sender->failures)
        failed.append(result);
    QCOMPARE(failed, failures);
    if (AdaptType(bodyType) == AdaptType::StreamCancel) {
        QCOMPARE(side.sender->cancels, 1);
        QVERIFY(!side.isRegistered());
    } else if (resumedFrom.isEmpty() && failures.isEmpty()) {
        QVERIFY(side.isPaused());
    }
    // Every report names the file task, not the operation.
    for (const QList<QVariant> &arguments : side.reports)
        QCOMPARE(arguments.at(0).value<FileTransferReply>().getTaskId(), side.record.taskId);
}

void tst_FileOperateTask::peerRequest_data()
{
    QTest::addColumn<int>("bodyType");
    QTest::addColumn<QString>("fileId");
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<QString>("md5");
    QTest::addColumn<Codes>("answers");
    QTest::addColumn<FileStates>("expected");
    QTest::addColumn<QList<qint64>>("resumedFrom");

    const QString own = QStringLiteral("file-operated.bin");
    const QString md5 = QStringLiteral("0123456789abcdef0123456789abcdef");
    QTest::newRow("pause") << int(AdaptType::StreamPause) << own << qint64(0) << md5 << Codes{{0, 0}}
                           << FileStates{{5, 0}} << QList<qint64>{};
    QTest::newRow("cancel") << int(AdaptType::StreamCancel) << own << qint64(0) << md5 << Codes{{0, 0}}
                            << FileStates{{9, 0}, {10, FileCancelledByPeer}} << QList<qint64>{};
    QTest::newRow("continue from the receiver's offset") << int(AdaptType::StreamContinue) << own << qint64(1000) << md5
                                                        << Codes{{0, 0}} << FileStates{{6, 0}} << QList<qint64>{1000};
    QTest::newRow("continue beyond the file") << int(AdaptType::StreamContinue) << own << kFileSize + 1 << md5
                                              << Codes{{1, resultToAckCode(FileBlockOutside)}}
                                              << FileStates{{10, FileBlockOutside}, {6, FileBlockOutside}}
                                              << QList<qint64>{};
    // Not the same file: no task, no answer; the requester's own wait ends it.
    QTest::newRow("continue for another digest") << int(AdaptType::StreamContinue) << own << qint64(0)
                                                 << QStringLiteral("ffffffffffffffffffffffffffffffff") << Codes{}
                                                 << FileStates{} << QList<qint64>{};
    // A peer naming no file of this channel gets nothing.
    QTest::newRow("pause for a file the peer does not have")
        << int(AdaptType::StreamPause) << QStringLiteral("elsewhere") << qint64(0) << md5 << Codes{} << FileStates{}
        << QList<qint64>{};
    QTest::newRow("cancel for a file the peer does not have")
        << int(AdaptType::StreamCancel) << QStringLiteral("elsewhere") << qint64(0) << md5 << Codes{} << FileStates{}
        << QList<qint64>{};
}

void tst_FileOperateTask::peerRequest()
{
    QFETCH(int, bodyType);
    QFETCH(QString, fileId);
    QFETCH(qint64, offset);
    QFETCH(QString, md5);
    QFETCH(Codes, answers);
    QFETCH(FileStates, expected);
    QFETCH(QList<qint64>, resumedFrom);
    SendingSide side;
    const int requestsBefore = side.fixture.channel->requests.size();

    NearFileInfo asked = side.record;
    asked.fileId = fileId;
    asked.fileOffset = offset;
    asked.fileMD5 = md5;
    asked.filePath = QStringLiteral("operated.bin");
    FileDataImpl request;
    request.setFileInfo(asked);
    auto body = NearObjectManager::instance()->getFree<AdaptDataPackage>();
    body->setAdaptType(AdaptType(bodyType));
    body->setTaskId(kOperateId);
    body->setData(request.toJsonBytes());
    CommonProtocolHandler handler{ReceivingTaskHandler::makeBodyHandlers()};
    handler.handleProtocol(kOperateId, side.fixture.channel, LinkedChannel::toPackage({1, kOperateId, body}));

    Codes answered;
    for (int i = requestsBefore; i < side.fixture.channel->requests.size(); ++i) {
        const BlockSinkChannel::Request &queued = side.fixture.channel->requests.at(i);
        QCOMPARE(queued.taskId, kOperateId);
        QCOMPARE(queued.headerType, qint32(ProtocolType::Ack));
        QCOMPARE(queued.bodyType, AdaptType(bodyType));
        AckInfo ack;
        QVERIFY(parseAckJson(queued.payload, &ack));
        answered.append({ack.code, ack.error});
    }
    QCOMPARE(answered, answers);
    QCOMPARE(fileStatesOf(side.reports), expected);
    QCOMPARE(side.sender->resumedFrom, resumedFrom);
    if (AdaptType(bodyType) == AdaptType::StreamCancel && !answers.isEmpty())
        QVERIFY(!side.isRegistered());
    else if (AdaptType(bodyType) == AdaptType::StreamPause && !answers.isEmpty())
        QCOMPARE(side.sender->pauses, 1);
    else if (answers.isEmpty())
        QCOMPARE(side.sender->pauses + side.sender->cancels + side.sender->resumedFrom.size(), 0);
}

void tst_FileOperateTask::continueOfAnEndedSendIsRefused()
{
    // The file has just ended here and its resume record's removal waits for the worker, when
    // the peer's continue, asked while the file still ran, comes: refused, never taken as a
    // continue from that record, which would report the finished file failed.
    SendingSide side;
    side.fixture.reader->removeFile(side.record.fileId, false);
    side.sender->finish();
    const QString recordPath = channelRecordPath(*side.fixture.channel, side.record.ownerId, Keys::Send);
    QVERIFY(QDir().mkpath(QFileInfo(recordPath).path()));
    QFile record(recordPath);
    QVERIFY(record.open(QIODevice::WriteOnly) && record.write("not yet removed") > 0);
    record.close();
    PendingRemovals::instance()->remember(recordPath);
    const int reportsBefore = side.reports.count();
    const int requestsBefore = side.fixture.channel->requests.size();

    NearFileInfo asked = side.record;
    asked.fileOffset = Sizes::FileBlockBytes;
    FileDataImpl request;
    request.setFileInfo(asked);
    auto body = NearObjectManager::instance()->getFree<AdaptDataPackage>();
    body->setAdaptType(AdaptType::StreamContinue);
    body->setTaskId(kOperateId);
    body->setData(request.toJsonBytes());
    CommonProtocolHandler handler{ReceivingTaskHandler::makeBodyHandlers()};
    handler.handleProtocol(kOperateId, side.fixture.channel, LinkedChannel::toPackage({1, kOperateId, body}));

    QTRY_COMPARE(side.fixture.channel->requests.size(), requestsBefore + 1);
    AckInfo ack;
    QVERIFY(parseAckJson(side.fixture.channel->requests.last().payload, &ack));
    QCOMPARE(ack.code, 1);
    QTest::qWait(50);
    QCOMPARE(side.reports.count(), reportsBefore);
    PendingRemovals::instance()->removeIfPending(recordPath);
    QVERIFY(!QFile::exists(recordPath));
}

QTEST_MAIN(tst_FileOperateTask)
#include "tst_fileoperatetask.moc"
