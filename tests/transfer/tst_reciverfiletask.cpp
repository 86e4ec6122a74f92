#include "nearfield/connection/BlockAdaptDataPackage.h"
#include "nearfield/core/FileDataImpl_p.h"
#include "nearfield/core/FileTransferReply.h"
#include "nearfield/core/IReceiveFileHandlerDeletgate.h"
#include "nearfield/core/NearDataCacheManager_p.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldJson_p.h"
#include "nearfield/core/TransferSizes_p.h"
#include "nearfield/transfer/ChannelFileControllers.h"
#include "nearfield/transfer/DownloadBudget.h"
#include "nearfield/transfer/FileRequestReader.h"
#include "nearfield/transfer/FileWriteController.h"
#include "nearfield/transfer/ReceivingTaskHandler.h"
#include "nearfield/transfer/ReciverFileTask.h"

#include "BlockSinkChannel.h"
#include "FileBytes.h"
#include "FileStates.h"
#include "ReplyTypes.h"
#include "WorkerGate.h"

#include <QScopeGuard>
#include <QtTest>

using namespace Nearfield;

namespace {

constexpr int blockSize = int(Sizes::FileBlockBytes);
constexpr qint64 requestId = 4001;

using States = FileStates;
using Codes = QList<QPair<int, int>>;

// A received answer as the channel queued it.
struct Answer
{
    qint32 headerType = 0;
    qint64 taskId = 0;
    AdaptType bodyType = AdaptType::None;
    AckInfo ack;
};

// A file that cannot be opened gives a marker text instead of an empty array, so it is not taken
// for an empty file in a comparison.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Answers with one fixed path and records the event data it was asked with, so a test can check
// that the host is consulted once for a request, and about the right one.
class FixedSavePath : public IReceiveFileHandlerDeletgate
{
public:
    explicit FixedSavePath(const QString &path)
        : path(path)
    {
    }
    QString savePath(const QString &eventData) override
    {
        asked.append(eventData);
        return path;
    }
    QString path;
    QStringList asked;
};

// A receiving channel fed through its receiving-task handler, as the wire would feed it.
struct ReceiveRun
{
    // The version is that of the peer: from version 2 on a block gets its own answer, with version
    // 1 only the file does. The spy is built after fixture, whose observer centre it watches.
    explicit ReceiveRun(int version = 2)
        : fixture(version)
        , reports(fixture.services.observerCenter.get(), &NearfieldObserverCenter::reciveFileStateChange)
    {
    }

    // The path is one on the sender's machine. The receiver must use its last part alone, so a
    // file saved anywhere but in the fixture's directory shows up in receivesWholeFile(). The
    // digest is the partial one, which goes with check type 1.
    NearFileInfo record(const QString &name, const QByteArray &content) const
    {
        NearFileInfo info;
        info.ownerId = QStringLiteral("owner-") + name;
        info.fileId = QStringLiteral("file-") + name;
        info.filePath = QStringLiteral("/far/away/") + name;
        info.fileLength = content.size();
        info.checkType = 1;
        info.fileMD5 = partialMd5Hex(content);
        return info;
    }

    void request(qint64 taskId, const NearFileInfo &info)
    {
        FileDataImpl data;
        data.setFileInfo(info);
        data.setEventData(QStringLiteral("event-%1").arg(taskId));
        send(AdaptType::StreamInfo, taskId, data.toJsonBytes());
    }

    // A request of the body type (file, pause or continue) as the wire would hand it over.
    void send(AdaptType type, qint64 taskId, const QByteArray &payload)
    {
        auto body = NearObjectManager::instance()->getFree<AdaptDataPackage>();
        body->setAdaptType(type);
        body->setTaskId(taskId);
        body->setData(payload);
        if (type == AdaptType::StreamPause)
            ReceivingTaskHandler::handleStreamPause(taskId, fixture.channel, body);
        else if (type == AdaptType::StreamContinue)
            ReceivingTaskHandler::handleStreamContinue(taskId, fixture.channel, body);
        else
            ReceivingTaskHandler::handleStreamInfo(taskId, fixture.channel, body);
    }

    // A pause or resume from the sender for the download.
    void operate(AdaptType type, qint64 taskId, const NearFileInfo &info)
    {
        FileDataImpl data;
        data.setFileInfo(info);
        send(type, taskId, data.toJsonBytes());
    }

    void block(qint64 taskId, const QString &fileId, qint64 offset, const QByteArray &bytes)
    {
        auto body = NearObjectManager::instance()->getFree<BlockAdaptDataPackage>();
        body->setAdaptType(AdaptType::StreamBlock);
        body->setTaskId(taskId);
        NearFileInfo header;
        header.fileId = fileId;
        header.fileOffset = offset;
        body->setFileInfo(header);
        body->setData(bytes);
        ReceivingTaskHandler::handleStreamBlock(taskId, fixture.channel, body);
    }

    // Every block of content, from block task id firstId on.
    void blocks(qint64 firstId, const QString &fileId, const QByteArray &content)
    {
        // mid() shortens the last block to what is left. With 512001 bytes and firstId 100, block
        // 100 carries 512000 bytes from offset 0 and block 101 carries one byte from offset
        // 512000. Empty content sends no block.
        for (int offset = 0, i = 0; offset < content.size(); offset += blockSize, ++i)
            block(firstId + i, fileId, offset, content.mid(offset, blockSize));
    }

    // Read anew from the channel's queue at each call, so a polling comparison sees answers that
    // have come in since.
    QList<Answer> answers() const
    {
        QList<Answer> all;
        for (const BlockSinkChannel::Request &queued : fixture.channel->requests) {
            Answer answer;
            answer.headerType = queued.headerType;
            answer.taskId = queued.taskId;
            answer.bodyType = queued.bodyType;
            parseAckJson(queued.payload, &answer.ack);
            all.append(answer);
        }
        return all;
    }

    // (code, error) of each answer under the task id, in order.
    QList<QPair<int, int>> answersTo(qint64 taskId) const
    {
        QList<QPair<int, int>> codes;
        for (const Answer &answer : answers()) {
            if (answer.taskId == taskId)
                codes.append({answer.ack.code, answer.ack.error});
        }
        return codes;
    }

    States states() const { return fileStatesOf(reports); }

    FileTransferReply lastReport() const { return reports.last().at(0).value<FileTransferReply>(); }
    std::shared_ptr<FileWriteController> writer() const { return fileWriteControllerOf(fixture.channel); }

    BlockReaderFixture fixture;
    QSignalSpy reports;
};

// Pairs of code and error, as answersTo() gives them. Code 2 takes on a request, code 0 confirms a
// written block or a complete file, and code 1 refuses.
const QPair<int, int> accepted{2, 0};
const QPair<int, int> done{0, 0};
const QPair<int, int> refused{1, AckBlockWriteError};

} // namespace

class tst_ReciverFileTask : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();

    void receivesWholeFile_data();
    void receivesWholeFile();
    void emptyFileEndsAfterAccepting();
    void refusedRequest_data();
    void refusedRequest();
    void repeatedRequestRefused();
    void unreadableRequestAnswered_data();
    void unreadableRequestAnswered();
    void senderPauseGivesBackThePlace();
    void senderPausePastTheBoundFails();
    void savePathFromDelegate_data();
    void savePathFromDelegate();
    void blockWithoutDownload_data();
    void blockWithoutDownload();
    void failedBlockFailsFile();
    void slowDiskAcknowledgesAfterWrite();
    void watchdogEndsEveryDownload();
    void watchdogSparesPausedDownload();
    void blocksOutOfTurn_data();
    void blocksOutOfTurn();
    void progressFollowsPrecision_data();
    void progressFollowsPrecision();
};

void tst_ReciverFileTask::initTestCase()
{
    NearObjectManager::instance();
    registerReplyTypes();
}

void tst_ReciverFileTask::receivesWholeFile_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<qint64>("size");
    QTest::newRow("one byte") << 2 << qint64(1);
    QTest::newRow("one byte past a block") << 2 << qint64(blockSize + 1);
    QTest::newRow("version 1, two blocks") << 1 << qint64(2 * blockSize);
}

// Follows a download from request to saved file, checking both conversations: what the peer is
// answered and what the host is told.
void tst_ReciverFileTask::receivesWholeFile()
{
    QFETCH(int, version);
    QFETCH(qint64, size);
    ReceiveRun run(version);
    const QByteArray content = patternBytes(size);
    const NearFileInfo info = run.record(QStringLiteral("photo.jpg"), content);
    run.request(requestId, info);
    QCOMPARE(run.answersTo(requestId), (Codes{accepted}));
    QCOMPARE(run.answers().at(0).bodyType, AdaptType::StreamInfo);
    QCOMPARE(run.answers().at(0).headerType, qint32(ProtocolType::Ack));
    QCOMPARE(run.states(), (States{{FileRequestSent, 0}}));

    run.blocks(100, info.fileId, content);
    // The first answer under this id accepted the request. The second one comes when the last
    // block is written and the file is complete, so waiting for it waits for the writer's thread
    // as well.
    QTRY_COMPARE(run.answersTo(requestId).size(), 2);
    QCOMPARE(run.answersTo(requestId).last(), done);
    // Rounds up: 512001 bytes give (512001 + 511999) / 512000 = 2 blocks, while 1024000 bytes also
    // give 2.
    const int blockCount = int((size + blockSize - 1) / blockSize);
    for (int i = 0; i < blockCount; ++i) {
        // Peers of version 1 pace themselves and get no block answers.
        const Codes expected = version > 1 ? Codes{done} : Codes{};
        QCOMPARE(run.answersTo(100 + i), expected);
    }
    QCOMPARE(run.states(), (States{{FileRequestSent, 0}, {FileProgress, 0}, {FileFinished, 0}}));
    const FileTransferReply last = run.lastReport();
    QCOMPARE(last.getTaskId(), requestId);
    QCOMPARE(last.getEventData(), QStringLiteral("event-%1").arg(requestId));
    const QString saved = last.getFilePath();
    QCOMPARE(QFileInfo(saved).absolutePath(), QFileInfo(run.fixture.dir.path()).absoluteFilePath());
    QCOMPARE(QFileInfo(saved).fileName(), QStringLiteral("photo.jpg"));
    QCOMPARE(readAll(saved), content);
    // Both the writer and the channel must have forgotten the file by now; an entry left behind
    // would still claim blocks that carry this file id.
    QVERIFY(!run.writer()->findFileInfoByFileId(info.fileId, nullptr));
    QVERIFY(!run.fixture.channel->findTaskByFildId(info.fileId));
}

void tst_ReciverFileTask::emptyFileEndsAfterAccepting()
{
    // As written, nothing ever ended a download of 0 bytes.
    ReceiveRun run;
    const NearFileInfo info = run.record(QStringLiteral("empty.txt"), QByteArray());
    run.request(requestId, info);
    // Both answers are there when request() returns: with no block to wait for, the download is
    // accepted and completed in one go.
    QCOMPARE(run.answersTo(requestId), (Codes{accepted, done}));
    QCOMPARE(run.states(), (States{{FileRequestSent, 0}, {FileFinished, 0}}));
    const QString saved = run.lastReport().getFilePath();
    // The file has to exist on disk although not one byte was written to it.
    QVERIFY(QFileInfo(saved).isFile());
    QCOMPARE(QFileInfo(saved).size(), qint64(0));
    QVERIFY(!run.writer()->findFileInfoByFileId(info.fileId, nullptr));
}

void tst_ReciverFileTask::refusedRequest_data()
{
    QTest::addColumn<qint64>("length");
    // Places in all and for the address, one of them held by another download; 0 for no bound.
    QTest::addColumn<int>("places");
    QTest::addColumn<int>("perAddress");
    // The free space the writer sees, -1 for the disk's own.
    QTest::addColumn<qint64>("freeBytes");
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("result");
    QTest::newRow("negative length") << qint64(-5) << 0 << 0 << qint64(-1) << int(AckFileError) << int(FileMissing);
    QTest::newRow("absurd length") << (qint64(1) << 60) << 0 << 0 << qint64(-1) << int(AckFileError)
                                   << int(FileMissing);
    QTest::newRow("full disk") << qint64(1000) << 0 << 0 << qint64(10) << int(AckFileError) << int(FileMissing);
    // Places free again as downloads end: the sender is told to wait, not that the file failed.
    QTest::newRow("every place taken") << qint64(1000) << 1 << 8 << qint64(-1) << int(AckCode1008) << int(FilePeerBusy);
    QTest::newRow("address share taken") << qint64(1000) << 8 << 1 << qint64(-1) << int(AckCode1008)
                                         << int(FilePeerBusy);
}

void tst_ReciverFileTask::refusedRequest()
{
    QFETCH(qint64, length);
    QFETCH(int, places);
    QFETCH(int, perAddress);
    QFETCH(qint64, freeBytes);
    QFETCH(int, error);
    QFETCH(int, result);
    ReceiveRun run;
    NearFileInfo holder = run.record(QStringLiteral("holder.bin"), patternBytes(10));
    if (places > 0) {
        run.writer()->setDownloadBudget(std::make_shared<DownloadBudget>(places, perAddress),
                                        QStringLiteral("192.0.2.7"));
        run.request(requestId - 1, holder);
        QCOMPARE(run.answersTo(requestId - 1), (Codes{accepted}));
    }
    if (freeBytes >= 0)
        run.writer()->setFreeSpaceQuery([freeBytes](const QString &) { return freeBytes; });
    NearFileInfo info = run.record(QStringLiteral("big.bin"), QByteArray());
    info.fileLength = length;
    run.request(requestId, info);
    QCOMPARE(run.answersTo(requestId), (Codes{{1, error}}));
    QCOMPARE(run.states().last(), (QPair<int, int>{FileFailed, result}));
    QVERIFY(!run.writer()->findFileInfoByFileId(info.fileId, nullptr));
    QCOMPARE(QDir(run.fixture.dir.path()).entryList(QDir::Files).contains(QStringLiteral("big.bin")), false);
    // Its blocks go to nobody, and the peer is told so.
    run.block(200, info.fileId, 0, "abc");
    QCOMPARE(run.answersTo(200), (Codes{refused}));
    if (places == 0)
        return;
    // Asked again under the same task id once a place is free, as a waiting sender does.
    QVERIFY(run.writer()->cancelTask(holder.fileId));
    run.request(requestId, info);
    QCOMPARE(run.answersTo(requestId), (Codes{{1, error}, accepted}));
}

void tst_ReciverFileTask::repeatedRequestRefused()
{
    // A repeated request made a second task that no block reached and nothing ended.
    ReceiveRun run;
    const QByteArray content = patternBytes(1000);
    const NearFileInfo info = run.record(QStringLiteral("twice.bin"), content);
    run.request(requestId, info);
    // The same file id under a new task id. Blocks are matched by file id, so two downloads of it
    // could not be told apart.
    run.request(requestId + 1, info);
    QCOMPARE(run.answersTo(requestId + 1), (Codes{{1, AckFileError}}));
    // Both entries concern the same file: the first belongs to the accepted request, the second to
    // the repeated one. A host has to go by the task id to see that the first download is still
    // running.
    QCOMPARE(run.states(), (States{{FileRequestSent, 0}, {FileFailed, FileMissing}}));
    // The first download goes on untouched.
    run.blocks(100, info.fileId, content);
    QTRY_COMPARE(run.answersTo(requestId).size(), 2);
    QCOMPARE(run.answersTo(requestId).last(), done);
    QCOMPARE(readAll(run.lastReport().getFilePath()), content);
}

void tst_ReciverFileTask::unreadableRequestAnswered_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("code");
    const auto request = [](const QString &ownerId, const QString &fileId, const QString &name,
                            const QString &eventData) {
        FileDataImpl data;
        NearFileInfo info;
        info.ownerId = ownerId;
        info.fileId = fileId;
        info.filePath = name;
        info.fileLength = 10;
        data.setFileInfo(info);
        data.setEventData(eventData);
        return data.toJsonBytes();
    };
    const auto raw = [](const char *fileInfo) {
        return QByteArray(R"({"event_data":"e","fileInfo":{)") + fileInfo + "}}";
    };
    const QString o = QStringLiteral("o");
    const QString f = QStringLiteral("f");
    const QString name = QStringLiteral("n.bin");
    // The strings of the next two rows take 4096 and 4097 bytes as a record stores them.
    const int room = int(FileRequestReader::maxStringBytes) - 1 - 1 - 5;
    QTest::newRow("strings at the bound") << request(o, f, name, QString(room, QLatin1Char('e'))) << 2;
    QTest::newRow("strings past the bound") << request(o, f, name, QString(room + 1, QLatin1Char('e'))) << 1;
    QTest::newRow("long event data") << request(o, f, name, QString(150000, QLatin1Char('e'))) << 1;
    QTest::newRow("control bytes in event data") << request(o, f, name, QString(1000, QChar(1))) << 1;
    QTest::newRow("long name") << request(o, f, QString(5000, QLatin1Char('n')), QString()) << 1;
    QTest::newRow("long ids") << request(QString(3000, QLatin1Char('o')), QString(2000, QLatin1Char('f')), name, QString())
                              << 1;
    QTest::newRow("lone surrogate")
        << raw(R"("ownerId":"o","fileId":"f","fileName":"\ud800.txt","fileLength":10,"fileMD5":"")") << 1;
    QTest::newRow("string length") << raw(R"("ownerId":"o","fileId":"f","fileName":"n.bin","fileLength":"10")") << 1;
    QTest::newRow("no file id") << raw(R"("ownerId":"o","fileName":"n.bin","fileLength":10)") << 1;
    QTest::newRow("no owner id") << raw(R"("fileId":"f","fileName":"n.bin","fileLength":10)") << 1;
    QTest::newRow("no length") << raw(R"("ownerId":"o","fileId":"f","fileName":"n.bin")") << 1;
    QTest::newRow("no name") << raw(R"("ownerId":"o","fileId":"f","fileLength":10)") << 1;
    QTest::newRow("no record") << QByteArray(R"({"event_data":"e"})") << 1;
    QTest::newRow("no JSON") << QByteArray(R"({"fileInfo":)") << 1;
}

void tst_ReciverFileTask::unreadableRequestAnswered()
{
    // Such requests were dropped without a word, and the sender's file waited for ever; a
    // large one wrote its strings into a resume record, six bytes for each control byte.
    QFETCH(QByteArray, body);
    QFETCH(int, code);
    // With a key, every accepted request writes its resume record.
    NearDataCacheManager::instance()->setData(
        {{QStringLiteral("ResumeFileKey"), QStringLiteral("00112233445566778899aabbccddeeff")}});
    const auto noKey = qScopeGuard([] { NearDataCacheManager::instance()->setData({}); });
    ReceiveRun run;
    const QStringList before = QDir(run.fixture.dir.path()).entryList(QDir::Files);
    run.send(AdaptType::StreamInfo, requestId, body);
    if (code == 2) {
        QCOMPARE(run.answersTo(requestId), (Codes{accepted}));
        QTRY_COMPARE(QDir(run.writer()->getConfigDir()).entryList(QDir::Files).size(), 1);
        return;
    }
    QCOMPARE(run.answersTo(requestId), (Codes{{1, AckGenericError}}));
    QCOMPARE(run.answers().at(0).bodyType, AdaptType::StreamInfo);
    QVERIFY(!run.fixture.channel->findTaskById(requestId));
    QVERIFY(!run.writer()->findFileInfoByFileId(QStringLiteral("f"), nullptr));
    QCOMPARE(QDir(run.fixture.dir.path()).entryList(QDir::Files), before);
    QTest::qWait(50);
    QCOMPARE(QDir(run.writer()->getConfigDir()).entryList(QDir::Files), QStringList());
}

void tst_ReciverFileTask::senderPauseGivesBackThePlace()
{
    // A download its sender paused kept its place for ever; now it gives it back, a resume
    // takes one again, and a resume that finds none is refused as a full process refuses.
    ReceiveRun run;
    const auto budget = std::make_shared<DownloadBudget>(1);
    run.writer()->setDownloadBudget(budget, QStringLiteral("192.0.2.7"));
    run.writer()->setPausedBoundsMs(50, 60000);
    const QByteArray content = patternBytes(2 * blockSize, 4);
    const NearFileInfo paused = run.record(QStringLiteral("paused.bin"), content);
    const QByteArray otherContent = patternBytes(1000, 5);
    const NearFileInfo other = run.record(QStringLiteral("other.bin"), otherContent);
    run.request(requestId, paused);
    run.block(100, paused.fileId, 0, content.left(blockSize));
    QTRY_COMPARE(run.answersTo(100), (Codes{done}));
    run.operate(AdaptType::StreamPause, 300, paused);
    QCOMPARE(run.answersTo(300), (Codes{done}));
    QTRY_VERIFY(run.writer()->isParked(paused.fileId));

    run.request(requestId + 1, other);
    QCOMPARE(run.answersTo(requestId + 1), (Codes{accepted}));
    run.operate(AdaptType::StreamContinue, 301, paused);
    QCOMPARE(run.answersTo(301), (Codes{{1, AckFileError}}));
    QVERIFY(run.writer()->isParked(paused.fileId));
    run.blocks(200, other.fileId, otherContent);
    QTRY_COMPARE(run.answersTo(requestId + 1).size(), 2);

    run.operate(AdaptType::StreamContinue, 302, paused);
    QCOMPARE(run.answersTo(302), (Codes{{4, 0}}));
    run.block(101, paused.fileId, blockSize, content.mid(blockSize));
    QTRY_COMPARE(run.answersTo(requestId).size(), 2);
    QCOMPARE(run.answersTo(requestId).last(), done);
    QCOMPARE(readAll(run.lastReport().getFilePath()), content);
}

void tst_ReciverFileTask::senderPausePastTheBoundFails()
{
    // The sender is paused with nothing in flight: the final acknowledgement tells it.
    ReceiveRun run;
    run.writer()->setPausedBoundsMs(20, 200);
    const QByteArray content = patternBytes(2 * blockSize, 6);
    const NearFileInfo info = run.record(QStringLiteral("left.bin"), content);
    run.request(requestId, info);
    run.block(100, info.fileId, 0, content.left(blockSize));
    QTRY_COMPARE(run.answersTo(100), (Codes{done}));
    const QString partial = run.lastReport().getFilePath();
    run.operate(AdaptType::StreamPause, 300, info);
    QTRY_COMPARE(run.answersTo(requestId).size(), 2);
    QCOMPARE(run.answersTo(requestId).last(), (QPair<int, int>{1, AckGenericError}));
    QCOMPARE(run.states().last(), (QPair<int, int>{FileFailed, FileNotSent}));
    QCOMPARE(readAll(partial), content.left(blockSize));
}

void tst_ReciverFileTask::savePathFromDelegate_data()
{
    QTest::addColumn<bool>("absolute");
    QTest::newRow("absolute path is taken") << true;
    QTest::newRow("relative path is ignored") << false;
}

// An absolute path from the host's handler decides where the file goes. A relative one is passed
// over, and the file lands in the fixture's directory under the name given by the sender.
void tst_ReciverFileTask::savePathFromDelegate()
{
    QFETCH(bool, absolute);
    ReceiveRun run;
    QTemporaryDir elsewhere;
    const QString target = absolute ? elsewhere.filePath(QStringLiteral("chosen.bin")) : QStringLiteral("chosen.bin");
    auto delegate = std::make_shared<FixedSavePath>(target);
    // Added before the request, since the path is asked for while the request is being handled.
    QVERIFY(run.fixture.services.handlerManager->addHandler(delegate));
    const QByteArray content = patternBytes(1000);
    const NearFileInfo info = run.record(QStringLiteral("sent.bin"), content);
    run.request(requestId, info);
    QCOMPARE(delegate->asked, QStringList{QStringLiteral("event-%1").arg(requestId)});
    QCOMPARE(run.answersTo(requestId), (Codes{accepted}));
    run.blocks(100, info.fileId, content);
    QTRY_COMPARE(run.answersTo(requestId).size(), 2);
    QCOMPARE(run.answersTo(requestId).last(), done);
    const QString saved = run.lastReport().getFilePath();
    const QString expected = absolute ? target : QDir(run.fixture.dir.path()).filePath(QStringLiteral("sent.bin"));
    // Both sides are made absolute, so a different spelling of the same path does not fail the
    // test.
    QCOMPARE(QFileInfo(saved).absoluteFilePath(), QFileInfo(expected).absoluteFilePath());
    QCOMPARE(readAll(expected), content);
}

void tst_ReciverFileTask::blockWithoutDownload_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("answered");
    QTest::newRow("never requested") << QStringLiteral("unknown") << true;
    QTest::newRow("cancelled here") << QStringLiteral("cancelled") << false;
    QTest::newRow("paused here") << QStringLiteral("paused") << false;
}

// A block that finds no running download is treated by the reason for it. For an unknown file the
// peer is told that its block was refused. After a cancel or a pause on this side, blocks still on
// their way are to be expected and are dropped without an answer.
void tst_ReciverFileTask::blockWithoutDownload()
{
    QFETCH(QString, state);
    QFETCH(bool, answered);
    ReceiveRun run;
    const QByteArray content = patternBytes(2 * blockSize);
    const NearFileInfo info = run.record(QStringLiteral("file.bin"), content);
    std::shared_ptr<Task> task;
    if (state != QLatin1String("unknown")) {
        run.request(requestId, info);
        // Fetched while the download is registered; the paused row needs the task again later to
        // resume it.
        task = run.fixture.channel->findTaskByFildId(info.fileId);
        QVERIFY(task);
        if (state == QLatin1String("cancelled"))
            task->cancel();
        else
            task->pause();
    }
    run.block(300, info.fileId, 0, content.left(blockSize));
    // Gives a late answer time to turn up, as the silent rows would otherwise pass too early.
    QTest::qWait(20);
    QCOMPARE(run.answersTo(300), answered ? Codes{refused} : Codes{});
    if (state != QLatin1String("paused"))
        return;
    // Resumed, the same download takes its blocks again.
    task->resume();
    // Sent from the first block again, because block 300 was dropped during the pause and not kept
    // for later.
    run.blocks(400, info.fileId, content);
    QTRY_COMPARE(run.answersTo(requestId).size(), 2);
    QCOMPARE(run.answersTo(requestId).last(), done);
    QCOMPARE(readAll(run.lastReport().getFilePath()), content);
}

void tst_ReciverFileTask::failedBlockFailsFile()
{
    // A block outside the file ends it; the partial digest would not see the hole.
    ReceiveRun run;
    const QByteArray content = patternBytes(3 * blockSize);
    const NearFileInfo info = run.record(QStringLiteral("holed.bin"), content);
    run.request(requestId, info);
    run.block(100, info.fileId, 0, content.left(blockSize));
    run.block(101, info.fileId, 3 * blockSize - 10, content.left(blockSize));
    QTRY_COMPARE(run.answersTo(requestId).size(), 2);
    QCOMPARE(run.answersTo(requestId).last(), (QPair<int, int>{1, AckGenericError}));
    QCOMPARE(run.states().last(), (QPair<int, int>{FileFailed, FileBlockOutside}));
    QVERIFY(!run.writer()->findFileInfoByFileId(info.fileId, nullptr));
    // The block before the hole stays for a continue.
    const QStringList kept = QDir(run.fixture.dir.path()).entryList(QDir::Files | QDir::Hidden);
    QCOMPARE(kept.size(), 1);
    QTRY_COMPARE(QFileInfo(run.fixture.dir.filePath(kept.first())).size(), qint64(blockSize));
    // The blocks still on their way are refused, not acknowledged into a failed file.
    run.block(102, info.fileId, 2 * blockSize, content.mid(2 * blockSize));
    QCOMPARE(run.answersTo(102), (Codes{refused}));
    const int reportsBefore = run.reports.size();
    QTest::qWait(20);
    QCOMPARE(run.reports.size(), reportsBefore);
}

void tst_ReciverFileTask::slowDiskAcknowledgesAfterWrite()
{
    // Acknowledging every block before its write let writes pile up without limit.
    ReceiveRun run;
    // Three more than the limit, so that some blocks are answered at once and two must wait for
    // the disk.
    const int blocks = FileWriteController::maxQueuedBeforeAck + 3;
    const QByteArray content = patternBytes(qint64(blocks) * blockSize);
    const NearFileInfo info = run.record(QStringLiteral("slow.bin"), content);
    run.request(requestId, info);
    {
        // Holds up the writer's thread until the end of this scope, so that no block is written
        // while the early answers are counted.
        WorkerGate gate(testing::writerThread(*run.writer()));
        run.blocks(100, info.fileId, content);
        QCoreApplication::processEvents();
        for (int i = 0; i < blocks; ++i) {
            // Blocks 0 to maxQueuedBeforeAck are answered while they wait, one more than the
            // limit. Of the maxQueuedBeforeAck + 3 blocks sent, the last two stay unanswered,
            // which holds back a sender that waits for its answers.
            const bool early = i <= FileWriteController::maxQueuedBeforeAck;
            QCOMPARE(run.answersTo(100 + i).size(), early ? 1 : 0);
        }
    }
    QTRY_COMPARE(run.answersTo(requestId).size(), 2);
    QCOMPARE(run.answersTo(requestId).last(), done);
    // A block answered early must not be answered again after its write, so exactly one answer is
    // expected for each.
    for (int i = 0; i < blocks; ++i)
        QCOMPARE(run.answersTo(100 + i), (Codes{done}));
    QCOMPARE(readAll(run.lastReport().getFilePath()), content);
}

void tst_ReciverFileTask::watchdogEndsEveryDownload()
{
    ReceiveRun run;
    // Set before the requests, so that both downloads run under the short time-out.
    run.writer()->setBlockTimeoutMs(30);
    const QByteArray content = patternBytes(2 * blockSize);
    NearFileInfo first = run.record(QStringLiteral("first.bin"), content);
    NearFileInfo second = run.record(QStringLiteral("second.bin"), content);
    run.request(requestId, first);
    run.request(requestId + 1, second);
    // The first download stalls after one block and the second has none at all; the watchdog has
    // to end both.
    run.block(100, first.fileId, 0, content.left(blockSize));
    // The spies are attached while both tasks can still be found, as a finished download is no
    // longer looked up by its file id.
    QSignalSpy firstEnded(run.fixture.channel->findTaskByFildId(first.fileId).get(), &Task::taskFinish);
    QSignalSpy secondEnded(run.fixture.channel->findTaskByFildId(second.fileId).get(), &Task::taskFinish);
    QTRY_COMPARE(firstEnded.size() + secondEnded.size(), 2);
    int timedOut = 0;
    for (const QList<QVariant> &arguments : run.reports) {
        const auto reply = arguments.at(0).value<FileTransferReply>();
        // A download that ran out of time reaches the host as FileFailed with the result
        // FileNotSent. Counting these shows that both hosts' requests got a report of their own,
        // not one for the pair.
        if (reply.getTransferFileStatus() == FileFailed && reply.getFileResult() == FileNotSent)
            ++timedOut;
    }
    QCOMPARE(timedOut, 2);
}

void tst_ReciverFileTask::watchdogSparesPausedDownload()
{
    // A paused download expects no block, for as long as the host keeps it paused: the
    // watchdog that a stalled running download trips must not end it too.
    ReceiveRun run;
    run.writer()->setBlockTimeoutMs(30);
    const QByteArray content = patternBytes(2 * blockSize);
    const NearFileInfo paused = run.record(QStringLiteral("paused.bin"), content);
    const NearFileInfo running = run.record(QStringLiteral("running.bin"), content);
    run.request(requestId, paused);
    run.request(requestId + 1, running);
    // Held for the whole test, because the task is both paused and resumed through it.
    const auto pausedTask = run.fixture.channel->findTaskByFildId(paused.fileId);
    QSignalSpy pausedEnded(pausedTask.get(), &Task::taskFinish);
    QSignalSpy runningEnded(run.fixture.channel->findTaskByFildId(running.fileId).get(), &Task::taskFinish);
    pausedTask->pause();
    // Still in flight when the pause was made: dropped unanswered, no sign of life.
    run.block(100, paused.fileId, 0, content.left(blockSize));
    QCOMPARE(run.answersTo(100), Codes{});
    run.block(101, running.fileId, 0, content.left(blockSize));
    // The running download gets one block and then nothing, so its end proves that the watchdog
    // did fire while the other one was paused.
    QTRY_COMPARE(runningEnded.size(), 1);
    // Four times the 30 ms limit, enough for a watchdog that did count the pause to show itself.
    QTest::qWait(120);
    QCOMPARE(pausedEnded.size(), 0);
    for (const QList<QVariant> &arguments : run.reports) {
        const auto reply = arguments.at(0).value<FileTransferReply>();
        // The reports of both downloads are in one spy and the running one has failed by now, so
        // the file id must be checked along with the status.
        QVERIFY2(reply.getFileId() != paused.fileId || reply.getTransferFileStatus() != FileFailed,
                 "the paused download failed");
    }

    // Running again: the writes must not race a short watchdog.
    run.writer()->setBlockTimeoutMs(FileWriteController::defaultBlockTimeoutMs);
    pausedTask->resume();
    run.blocks(102, paused.fileId, content);
    QTRY_COMPARE(pausedEnded.size(), 1);
    const FileTransferReply last = run.lastReport();
    QCOMPARE(last.getFileId(), paused.fileId);
    QCOMPARE(last.getTransferFileStatus(), FileFinished);
    QCOMPARE(readAll(last.getFilePath()), content);
}

void tst_ReciverFileTask::blocksOutOfTurn_data()
{
    // The sequence lists block numbers in the order of arrival. aheadAt is a position in that
    // list, not a block number, and -1 means that no block is ahead. In the first row position 1
    // holds block 3, which starts at 1536000 while only the first 512000 bytes are there.
    QTest::addColumn<QList<int>>("sequence");
    QTest::addColumn<int>("aheadAt");
    // A block sent before a pause can arrive after the resume, ahead of where the sender goes
    // on from: the download waits for the bytes before it, and the block sent again in turn
    // finds it complete.
    QTest::newRow("ahead of what was written") << QList<int>{0, 3, 1, 2, 3} << 1;
    // A sender resumed from an earlier offset writes again what is there.
    QTest::newRow("again from an earlier block") << QList<int>{0, 1, 2, 0, 3} << -1;
}

void tst_ReciverFileTask::blocksOutOfTurn()
{
    QFETCH(QList<int>, sequence);
    QFETCH(int, aheadAt);
    ReceiveRun run;
    const QByteArray content = patternBytes(4 * blockSize);
    const NearFileInfo info = run.record(QStringLiteral("turns.bin"), content);
    run.request(requestId, info);
    for (int i = 0; i < sequence.size(); ++i) {
        const int index = sequence.at(i);
        // The task id follows the position and not the block number, so block 3, sent twice in the
        // first row, is answered once under 101 and once under 104.
        run.block(100 + i, info.fileId, qint64(index) * blockSize, content.mid(index * blockSize, blockSize));
        if (i != aheadAt)
            continue;
        // Answered, so its place in the sender's window comes free; not complete yet.
        QTRY_COMPARE(run.answersTo(100 + i), (Codes{done}));
        // Lets the writer's thread finish its work and then delivers what it has sent back, so a
        // wrongly completed download would be visible to the two checks below.
        QVERIFY(drainWorker(testing::writerThread(*run.writer())));
        QCoreApplication::processEvents();
        QVERIFY(run.fixture.channel->findTaskByFildId(info.fileId));
        QVERIFY(!run.states().contains({FileFinished, 0}));
    }
    QTRY_COMPARE(run.answersTo(requestId).size(), 2);
    QCOMPARE(run.answersTo(requestId).last(), done);
    // Blocks written twice must not complete the file twice.
    QCOMPARE(run.states().count({FileFinished, 0}), 1);
    QCOMPARE(readAll(run.lastReport().getFilePath()), content);
}

void tst_ReciverFileTask::progressFollowsPrecision_data()
{
    QTest::addColumn<int>("precision");
    QTest::addColumn<int>("reports");
    // 200 blocks of half a percent each.
    QTest::newRow("every block") << 0 << 200;
    QTest::newRow("whole percents") << 1 << 100;
}

void tst_ReciverFileTask::progressFollowsPrecision()
{
    QFETCH(int, precision);
    QFETCH(int, reports);
    // Set before the download starts, so that it applies from the first block on.
    NearDataCacheManager::instance()->setData({{QStringLiteral("ProgressNotifyPrecision"), precision}});
    ReceiveRun run;
    const QByteArray content = patternBytes(1000);
    const NearFileInfo info = run.record(QStringLiteral("small.bin"), content);
    run.request(requestId, info);
    // In batches: more blocks than the writer lets wait would fail the file.
    for (int batch = 0; batch < 4; ++batch) {
        for (int i = 0; i < 50; ++i) {
            // Block number n covers bytes 5n to 5n + 4. In batch 2 with i = 3 that is block 103 at
            // offset 515, sent under task id 615. The 200 blocks make up the 1000 bytes without
            // gap or overlap.
            const int offset = (batch * 50 + i) * 5;
            run.block(100 + offset, info.fileId, offset, content.mid(offset, 5));
        }
        // The next batch waits until the writer has worked off this one, which keeps at most 50
        // blocks in the queue.
        QTRY_COMPARE(run.writer()->queuedBlockCount(info.fileId), 0);
    }
    QTRY_COMPARE(run.answersTo(requestId).size(), 2);
    // Cleared ahead of the remaining comparisons, because a failed one returns from the function
    // and would leave the precision set for later tests.
    NearDataCacheManager::instance()->setData({});
    QCOMPARE(run.answersTo(requestId).last(), done);
    // Counts single reports. With precision 0 each 5-byte block gives one, 200 in total; with
    // precision 1 a report needs a whole percent, which is two blocks, so 100 remain.
    int progress = 0;
    for (const QList<QVariant> &arguments : run.reports)
        progress += arguments.at(0).value<FileTransferReply>().getTransferFileStatus() == FileProgress ? 1 : 0;
    QCOMPARE(progress, reports);
    QCOMPARE(readAll(run.lastReport().getFilePath()), content);
}

QTEST_MAIN(tst_ReciverFileTask)
#include "tst_reciverfiletask.moc"
