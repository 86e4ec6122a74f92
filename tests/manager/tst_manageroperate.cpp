// Pause, resume and cancel by owner id through the manager: two managers in this process with
// their own id seeds and download directories, joined over loopback. The receiver's disk is
// held busy while the operation runs, so the transfer cannot end under it.
#include "nearfield/core/NearFieldManager.h"
#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/core/FileDataImpl_p.h"
#include "nearfield/core/NearfieldKeys_p.h"
#include "nearfield/core/SeedCreator_p.h"
#include "nearfield/core/TransferSizes_p.h"
#include "nearfield/manager/NearfieldManagerImpl.h"
#include "nearfield/transfer/ChannelFileControllers.h"
#include "nearfield/transfer/ContinueConfigFile.h"
#include "nearfield/transfer/FileWriteController.h"

#include "FileBytes.h"
#include "FileReplies.h"
#include "FileStates.h"
#include "ManagerPeer.h"
#include "ReplyTypes.h"
#include "WorkerGate.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

using namespace Nearfield;

namespace {

const QMap<QString, QVariant> kSettings{
    {QStringLiteral("LocalAuthToken"), QStringLiteral("Pw7nR2kD9sL4xQ1v")},
    {QStringLiteral("LocalAuthSecretKey"), QStringLiteral("b3N7yT1uK5oA9eW2qZ6cF0hJ4mS8dG3r")},
    {QStringLiteral("ResumeFileKey"), QStringLiteral("9f2c4e6a8b0d1f3a5c7e9b2d4f6a8c0e")}};

constexpr qint64 kFileSize = 24 * Sizes::FileBlockBytes + 333;

struct Peer : ManagerPeer
{
    explicit Peer(quint16 seed)
        : ManagerPeer(seed, kSettings)
    {
    }
    std::shared_ptr<ConnectChannel> channel() { return impl()->findChannel(loopbackDevice(0), true); }
};

// The states a spy caught from index `from` on, progress left out: blocks acknowledged while
// an operation runs report progress in between.
FileStates statesSince(const QSignalSpy &spy, int from)
{
    // With 5 reports in the spy and `from` 3, entries 3 and 4 are read. Callers compare the whole
    // list, so a repeated, missing or misplaced state fails the test, not just a wrong last one.
    FileStates states;
    for (int i = from; i < spy.count(); ++i) {
        const auto reply = spy.at(i).at(0).value<FileTransferReply>();
        if (reply.getTransferFileStatus() != FileProgress)
            states.append({reply.getTransferFileStatus(), reply.getFileResult()});
    }
    return states;
}

QString describe(const FileStates &states)
{
    QStringList parts;
    for (const auto &state : states)
        parts.append(QStringLiteral("%1/%2").arg(state.first).arg(state.second));
    return parts.join(QLatin1Char(' '));
}

// The last state but the `trailing` ones that may follow it is `status`.
bool endedBut(const QSignalSpy &spy, int status, const QList<int> &trailing)
{
    FileStates states = statesSince(spy, 0);
    while (!states.isEmpty() && trailing.contains(states.last().first))
        states.removeLast();
    return !states.isEmpty() && states.last().first == status;
}

enum class Operation { Pause, Resume, Cancel };

// A transfer from a to b that stands still: b's disk is held, so after a few blocks the
// sender waits for acknowledgements that come only after writes.
struct StalledTransfer
{
    StalledTransfer()
        : a(0x4201)
        , b(0x4202)
    {
    }

    bool start()
    {
        const quint16 port = b.manager.startService(0);
        if (!port || !connectManager(a, port))
            return false;
        // The block reader exists once the peer's version is known.
        if (!QTest::qWaitFor([&] { return a.channel() && fileTransferControllerOf(a.channel()); }, 5000))
            return false;
        if (!QTest::qWaitFor([&] { return bool(b.channel()); }, 5000))
            return false;
        writer = fileWriteControllerOf(b.channel());
        if (!writer)
            return false;
        gate = std::make_unique<WorkerGate>(testing::writerThread(*writer));

        content = patternBytes(kFileSize, 5);
        source = a.downloads.filePath(QStringLiteral("outgoing.bin"));
        QFile file(source);
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != kFileSize)
            return false;
        file.close();
        data.setFilePath(source);
        data.setIsSender(true);
        data.setEventData(QStringLiteral("operated file"));
        if (!a.manager.sendFile(data, {loopbackDevice(port)}))
            return false;
        ownerId = data.getOwnerId();
        NearFileInfo record;
        if (!QTest::qWaitFor([&] { return writer->findFileInfoByOwnerId(ownerId, &record); }, 10000))
            return false;
        fileId = record.fileId;
        // Stalled: more blocks wait for the disk than are acknowledged before their write.
        return QTest::qWaitFor(
            [&] { return writer->queuedBlockCount(fileId) > FileWriteController::maxQueuedBeforeAck; }, 10000);
    }

    Peer &side(bool sender) { return sender ? a : b; }
    const QSignalSpy &spyOf(bool sender) { return sender ? a.sent : b.received; }

    void operate(Operation operation, bool sender)
    {
        // The request carries an owner id and nothing else, neither path nor direction, so the
        // manager has to find the running task from that id alone.
        FileData request;
        request.setOwnerId(ownerId);
        NearFieldManager &manager = side(sender).manager;
        switch (operation) {
        case Operation::Pause:
            manager.pauseTaskByOwnerId(request);
            break;
        case Operation::Resume:
            manager.resumeTaskByOwnerId(request);
            break;
        case Operation::Cancel:
            manager.cancelTaskByOwnerId(request);
            break;
        }
    }

    // Gives an empty string when there is no writer or the writer no longer knows the file. Cancel
    // tests must therefore read the path before they cancel.
    QString receivedPath() const
    {
        NearFileInfo record;
        return writer && writer->findFileInfoByFileId(fileId, &record) ? record.filePath : QString();
    }

    bool arrivedIdentical() const
    {
        // The finish names the file; an operation's late answer may follow it.
        QString path;
        for (const QList<QVariant> &arguments : b.received) {
            const auto reply = arguments.at(0).value<FileTransferReply>();
            if (reply.getTransferFileStatus() == FileFinished)
                path = reply.getFilePath();
        }
        QFile copy(path);
        return copy.open(QIODevice::ReadOnly) && copy.readAll() == content;
    }

    // The peers are declared before the gate and the writer. Members are destroyed in reverse
    // order, so the gate and this reference to the writer go before the managers they belong to.
    Peer a;
    Peer b;
    std::shared_ptr<FileWriteController> writer;
    std::unique_ptr<WorkerGate> gate;
    QByteArray content;
    QString source;
    FileData data;
    QString ownerId;
    QString fileId;
};

// The side that asks sees three states and the other side just one. The exchange closes with
// FileTransferring for a pause as well, so that state does not mean that blocks are moving.
const FileStates pauseAsked{{FilePauseRequested, 0}, {FilePauseSent, 0}, {FileTransferring, 0}};
const FileStates pauseAnswered{{FilePauseSent, 0}};
const FileStates resumeAsked{{FileResumeRequested, 0}, {FileResumeSent, 0}, {FileTransferring, 0}};
const FileStates resumeAnswered{{FileResumeSent, 0}};

} // namespace

// Each case builds its own peers, so no channel, task or resume file carries over from one row to
// the next.
class tst_ManagerOperate : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void operateFromEitherSide_data();
    void operateFromEitherSide();
    void pauseOutlastsWatchdog();
    void pauseAndResumeWhileBlocksFly_data();
    void pauseAndResumeWhileBlocksFly();
    void cancelRemovesCachedReceive();
    void unknownOwnerIdDoesNothing();
};

void tst_ManagerOperate::initTestCase()
{
    registerReplyTypes();
}

void tst_ManagerOperate::operateFromEitherSide_data()
{
    // `bySender` tells which side pauses or cancels. `resumeBySender` matters for the pause and
    // resume rows alone, as the cancel branch returns before it is used.
    QTest::addColumn<int>("operation");
    QTest::addColumn<bool>("bySender");
    QTest::addColumn<bool>("resumeBySender");
    QTest::newRow("pause, sender") << int(Operation::Pause) << true << true;
    QTest::newRow("pause, receiver") << int(Operation::Pause) << false << false;
    // Paused by the other side, so the resume does not lean on who paused.
    QTest::newRow("resume, sender") << int(Operation::Resume) << false << true;
    QTest::newRow("resume, receiver") << int(Operation::Resume) << true << false;
    QTest::newRow("cancel, sender") << int(Operation::Cancel) << true << true;
    QTest::newRow("cancel, receiver") << int(Operation::Cancel) << false << false;
}

void tst_ManagerOperate::operateFromEitherSide()
{
    QFETCH(int, operation);
    QFETCH(bool, bySender);
    QFETCH(bool, resumeBySender);
    StalledTransfer run;
    QVERIFY(run.start());
    // The receiver's resume file is written behind the held disk.
    QVERIFY(QFile::exists(run.a.resumeFile(run.ownerId, Keys::Send)));
    const QString receiveRecord = run.b.resumeFile(run.ownerId, Keys::Receive);
    const QString partial = run.receivedPath();
    QVERIFY(QFile::exists(partial));

    const int senderMark = run.a.sent.count();
    const int receiverMark = run.b.received.count();
    const QSignalSpy &own = run.spyOf(bySender);
    const QSignalSpy &peer = run.spyOf(!bySender);
    const int ownMark = bySender ? senderMark : receiverMark;
    const int peerMark = bySender ? receiverMark : senderMark;

    if (Operation(operation) == Operation::Cancel) {
        run.operate(Operation::Cancel, bySender);
        QTRY_COMPARE(statesSince(own, ownMark), (FileStates{{FileCancelRequested, 0},
                                                             {FileCancelSent, 0},
                                                             {FileTransferring, 0},
                                                             {FileFailed, FileCancelled}}));
        QTRY_COMPARE(statesSince(peer, peerMark), (FileStates{{FileCancelSent, 0}, {FileFailed, FileCancelledByPeer}}));
        run.gate->open();
        // Both resume files go, and the partial download; the source stays.
        QTRY_VERIFY(!QFile::exists(partial));
        QVERIFY(drainWorker(testing::writerThread(*run.writer)));
        QVERIFY(!QFile::exists(receiveRecord));
        QTRY_VERIFY(!QFile::exists(run.a.resumeFile(run.ownerId, Keys::Send)));
        QVERIFY(QFile::exists(run.source));
        QVERIFY(!run.a.channel()->findTaskByFildId(run.fileId));
        QVERIFY(!run.b.channel()->findTaskByFildId(run.fileId));
        return;
    }

    run.operate(Operation::Pause, bySender);
    QTRY_COMPARE(statesSince(own, ownMark), pauseAsked);
    QTRY_COMPARE(statesSince(peer, peerMark), pauseAnswered);
    // The blocks held for the disk are written, and then nothing moves.
    run.gate->open();
    QVERIFY(drainWorker(testing::writerThread(*run.writer)));
    QVERIFY(QFile::exists(receiveRecord));
    QTest::qWait(100);
    QVERIFY(!endedWith(run.a.sent, FileFinished));
    QVERIFY(!endedWith(run.b.received, FileFinished));

    const int resumeSenderMark = run.a.sent.count();
    const int resumeReceiverMark = run.b.received.count();
    run.operate(Operation::Resume, resumeBySender);
    QTRY_VERIFY_WITH_TIMEOUT(endedWith(run.a.sent, FileFinished) && endedWith(run.b.received, FileFinished), 20000);
    FileStates senderStates = statesSince(run.a.sent, resumeSenderMark);
    FileStates receiverStates = statesSince(run.b.received, resumeReceiverMark);
    QCOMPARE(senderStates.takeLast(), (QPair<int, int>{FileFinished, 0}));
    QCOMPARE(receiverStates.takeLast(), (QPair<int, int>{FileFinished, 0}));
    QCOMPARE(resumeBySender ? senderStates : receiverStates, resumeAsked);
    QCOMPARE(resumeBySender ? receiverStates : senderStates, resumeAnswered);
    QVERIFY(run.arrivedIdentical());
}

void tst_ManagerOperate::pauseOutlastsWatchdog()
{
    StalledTransfer run;
    QVERIFY(run.start());
    const int mark = run.b.received.count();
    run.operate(Operation::Pause, false);
    QTRY_COMPARE(statesSince(run.b.received, mark), pauseAsked);
    run.gate->open();
    QVERIFY(drainWorker(testing::writerThread(*run.writer)));
    // Paused for many times the watchdog's interval.
    run.writer->setBlockTimeoutMs(40);
    QTest::qWait(400);
    for (const auto &state : statesSince(run.b.received, 0))
        QVERIFY2(state.first != FileFailed, "the paused download failed");
    QVERIFY(run.b.channel()->findTaskByFildId(run.fileId));
    run.writer->setBlockTimeoutMs(FileWriteController::defaultBlockTimeoutMs);

    run.operate(Operation::Resume, false);
    QTRY_VERIFY_WITH_TIMEOUT(endedWith(run.a.sent, FileFinished) && endedWith(run.b.received, FileFinished), 20000);
    QVERIFY(run.arrivedIdentical());
}

void tst_ManagerOperate::pauseAndResumeWhileBlocksFly_data()
{
    QTest::addColumn<bool>("bySender");
    QTest::newRow("sender") << true;
    QTest::newRow("receiver") << false;
}

void tst_ManagerOperate::pauseAndResumeWhileBlocksFly()
{
    // Blocks sent before a pause arrive after the resume: the file must still arrive whole.
    QFETCH(bool, bySender);
    StalledTransfer run;
    QVERIFY(run.start());
    run.gate->open();
    constexpr int rounds = 3;
    for (int i = 0; i < rounds && !endedWith(run.b.received, FileFinished); ++i) {
        run.operate(Operation::Pause, bySender);
        run.operate(Operation::Resume, bySender);
        QTest::qWait(5);
    }
    // A pause or resume asked before the file ended may be sent and answered after it (an
    // answer is reported as 11 with its result): then only those follow the 8, on either side.
    const QList<int> lateOperation{FilePauseSent, FileResumeSent, FileTransferring};
    QTRY_VERIFY2_WITH_TIMEOUT(endedBut(run.a.sent, FileFinished, lateOperation)
                                  && endedBut(run.b.received, FileFinished, lateOperation),
                              qPrintable(QStringLiteral("sender %1, receiver %2")
                                             .arg(describe(statesSince(run.a.sent, 0)),
                                                  describe(statesSince(run.b.received, 0)))),
                              20000);
    QVERIFY(run.arrivedIdentical());
    for (const auto &state : statesSince(run.a.sent, 0))
        QVERIFY(state.first != FileFailed);
    for (const auto &state : statesSince(run.b.received, 0))
        QVERIFY(state.first != FileFailed);
}

void tst_ManagerOperate::cancelRemovesCachedReceive()
{
    // Only a receiving resume file knows the transfer: it and the partial file go.
    Peer b(0x4203);
    const auto impl = b.impl();
    // Polled because the manager may take the new directory after the constructor has returned;
    // the partial file must lie in the directory the manager uses.
    QTRY_COMPARE(impl->getDefaultDownloadDir(), b.downloads.path());
    QVERIFY(ContinueConfigFile::makeConfigDir(impl->getConfigDir()));
    const QString partial = b.downloads.filePath(QStringLiteral("half.bin"));
    {
        QFile file(partial);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(patternBytes(1000));
    }
    NearFileInfo record;
    record.ownerId = QStringLiteral("cached-owner");
    record.fileId = QStringLiteral("cached-file");
    record.filePath = partial;
    record.fileLength = 5000;
    // The record matches the file on disk: 1000 of 5000 bytes received, an ordinary interrupted
    // download.
    record.fileOffset = 1000;
    const QString path = b.resumeFile(record.ownerId, Keys::Receive);
    {
        ContinueConfigFile config(path);
        QVERIFY(config.init(true, QIODevice::WriteOnly));
        QVERIFY(config.writeFileInfo(record));
        config.close(false);
    }
    QVERIFY(QFile::exists(path));
    // Another owner id's records are left alone.
    const QString other = b.resumeFile(QStringLiteral("other-owner"), Keys::Receive);
    // The copy differs from the original in its name alone; its content still names the cancelled
    // owner. It would go too if the cancel matched records by content.
    QVERIFY(QFile::copy(path, other));

    FileData request;
    request.setOwnerId(record.ownerId);
    b.manager.cancelTaskByOwnerId(request);
    QTRY_VERIFY(!QFile::exists(path));
    QTRY_VERIFY(!QFile::exists(partial));
    QVERIFY(QFile::exists(other));
    // No task was running, so the removal is silent: the host gets no cancel report.
    QVERIFY(b.received.isEmpty());
}

void tst_ManagerOperate::unknownOwnerIdDoesNothing()
{
    // With no connection and no record, the three calls have nothing to act on. They must return
    // without a crash and without reporting a failure to the host.
    Peer a(0x4204);
    FileData request;
    request.setOwnerId(QStringLiteral("nobody"));
    a.manager.pauseTaskByOwnerId(request);
    a.manager.resumeTaskByOwnerId(request);
    a.manager.cancelTaskByOwnerId(request);
    const auto impl = a.impl();
    // Recovery on a null channel has to answer false, not dereference it.
    QVERIFY(!impl->recoverOnChannel(std::make_shared<FileDataImpl>(), nullptr));
    QTest::qWait(50);
    QVERIFY(a.sent.isEmpty());
    QVERIFY(a.received.isEmpty());
}

QTEST_GUILESS_MAIN(tst_ManagerOperate)
#include "tst_manageroperate.moc"
