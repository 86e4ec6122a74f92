// Transfers that a fault ends while both managers keep running: what each side keeps, what it
// reports, and the continue that takes the file up again over the same connection. Two managers
// in this process with their own id seeds and download directories, joined over loopback.
#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/core/FileDataImpl_p.h"
#include "nearfield/core/NearFieldManager.h"
#include "nearfield/core/NearfieldKeys_p.h"
#include "nearfield/core/TransferSizes_p.h"
#include "nearfield/manager/NearfieldManagerImpl.h"
#include "nearfield/transfer/ChannelFileControllers.h"
#include "nearfield/transfer/ContinueConfigFile.h"
#include "nearfield/transfer/FileTransferController.h"
#include "nearfield/transfer/FileWriteController.h"

#include "FileBytes.h"
#include "FileReplies.h"
#include "FileSizeLimit.h"
#include "FileStates.h"
#include "ManagerPeer.h"
#include "ReplyTypes.h"

#include <QDir>
#include <QFile>
#include <QtTest>

using namespace Nearfield;

namespace {

const QMap<QString, QVariant> kSettings{{QStringLiteral("LocalAuthToken"), QStringLiteral("Tj5mQ2wX8rB4nK7c")},
                                        {QStringLiteral("LocalAuthSecretKey"),
                                         QStringLiteral("e6R1tY9uI3oP7aS5dF2gH8jK4lZ0xC6v")},
                                        {QStringLiteral("ResumeFileKey"), QStringLiteral("3c8e1a5f7b9d2e4c6a8f0b1d3e5a7c9f")}};

constexpr int kBlock = int(Sizes::FileBlockBytes);
// Long enough that a fault lands with most of it still to come.
constexpr qint64 kFileSize = 24 * kBlock + 777;
constexpr int kTransferTimeoutMs = 60000;

bool ended(const QSignalSpy &spy)
{
    return endedWith(spy, FileFinished) || endedWith(spy, FileFailed);
}

bool everReported(const QSignalSpy &spy, int status)
{
    for (const auto &state : fileStatesOf(spy)) {
        if (state.first == status)
            return true;
    }
    return false;
}

FileData ownerData(const QString &ownerId, bool isSender)
{
    FileData data;
    data.setOwnerId(ownerId);
    data.setIsSender(isSender);
    return data;
}

// The host's file data with the digest kind the host has no setter for.
struct CheckedFileData : FileData
{
    using FileData::getfileDataImpl;
    void setCheckType(int checkType)
    {
        NearFileInfo info = getfileDataImpl()->getFileInfo();
        info.checkType = checkType;
        getfileDataImpl()->setFileInfo(info);
    }
};

// A sending manager "a" connected to a receiving manager "b"; both listen, so either can
// recover towards the other over the connection they share.
struct Pair
{
    Pair()
        : a(0x6101, kSettings)
        , b(0x6102, kSettings)
    {
        aPort = a.manager.startService(0);
        bPort = b.manager.startService(0);
        if (!aPort || !bPort || !connectManager(a, bPort))
            return;
        ready = QTest::qWaitFor(
            [this] {
                const auto out = toB();
                const auto in = toA();
                return out && fileTransferControllerOf(out) && in && fileWriteControllerOf(in);
            },
            10000);
    }

    std::shared_ptr<ConnectChannel> toB() { return a.impl()->findChannel(loopbackDevice(bPort), true); }
    std::shared_ptr<ConnectChannel> toA() { return b.impl()->findChannel(loopbackDevice(0), true); }
    QString recordOf(ManagerPeer &peer, const QString &kind) const
    {
        return ContinueConfigFile::configPath(peer.impl()->getConfigDir(), ownerId, kind);
    }

    // Sends content from a (written unless the file is there already), calling onProgress once
    // at the first progress of the sender.
    bool send(const QByteArray &bytes, int checkType, const std::function<void()> &onProgress)
    {
        content = bytes;
        source = a.downloads.filePath(QStringLiteral("big.iso"));
        if (!QFileInfo::exists(source) && !writeFile(source, content))
            return false;
        CheckedFileData data;
        data.setFilePath(source);
        data.setIsSender(true);
        data.setCheckType(checkType);
        QObject::connect(&a.manager, &NearFieldManager::sendFileStateChange, &context,
                         [this, onProgress](const FileTransferReply &reply) {
                             if (progressed || reply.getTransferFileStatus() != FileProgress)
                                 return;
                             progressed = true;
                             if (onProgress)
                                 onProgress();
                         });
        if (!a.manager.sendFile(data, {loopbackDevice(bPort)}))
            return false;
        ownerId = data.getOwnerId();
        fileId = data.getfileDataImpl()->getFileId();
        return !ownerId.isEmpty();
    }

    ManagerPeer a;
    ManagerPeer b;
    quint16 aPort = 0;
    quint16 bPort = 0;
    bool ready = false;
    QObject context;
    bool progressed = false;
    QByteArray content;
    QString source;
    QString ownerId;
    QString fileId;
};

} // namespace

class tst_ManagerFailures : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void failureKeepsWhatAContinueNeeds_data();
    void failureKeepsWhatAContinueNeeds();
    void editedSourceNeverFinishes_data();
    void editedSourceNeverFinishes();
    void operationWhosePeerVanishes_data();
    void operationWhosePeerVanishes();
};

void tst_ManagerFailures::initTestCase()
{
    registerReplyTypes();
}

void tst_ManagerFailures::failureKeepsWhatAContinueNeeds_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("fromReceiver");
    QTest::addColumn<int>("receiverResult");
    QTest::addColumn<bool>("oldRecord");
    // The sender stalls past the receiver's watchdog, then sends again into a download that
    // has ended: the receiver refuses the blocks (1009) and the sender fails with 10. Both
    // deleted their records once, and a continue was refused (23) or found nothing (12).
    QTest::newRow("outage, receiver continues") << QStringLiteral("outage") << true << int(FileNotSent) << false;
    QTest::newRow("outage, sender recovers") << QStringLiteral("outage") << false << int(FileNotSent) << false;
    // The receiving disk takes no more: the partial file and both records were deleted.
    QTest::newRow("full disk, receiver continues") << QStringLiteral("disk") << true << int(FileWriteFailed) << false;
    QTest::newRow("full disk, sender recovers") << QStringLiteral("disk") << false << int(FileWriteFailed) << false;
    // A record written before downloads had partial names names the file itself: it goes on
    // in place.
    QTest::newRow("outage, record naming the final path") << QStringLiteral("outage") << true << int(FileNotSent)
                                                           << true;
}

void tst_ManagerFailures::failureKeepsWhatAContinueNeeds()
{
    QFETCH(QString, fault);
    QFETCH(bool, fromReceiver);
    QFETCH(int, receiverResult);
    QFETCH(bool, oldRecord);
    Pair run;
    QVERIFY(run.ready);
    const bool outage = fault == QLatin1String("outage");
    fileWriteControllerOf(run.toA())->setBlockTimeoutMs(300);
    const QByteArray content = patternBytes(kFileSize, 3);
    // Only the receiver writes under the limit; the source is made before it.
    std::unique_ptr<FileSizeLimit> fullDisk;
    std::function<void()> stall;
    if (outage) {
        stall = [&run] { fileTransferControllerOf(run.toB())->pauseTask(run.fileId); };
    }
    QVERIFY(writeFile(run.a.downloads.filePath(QStringLiteral("big.iso")), content));
    if (!outage) {
        fullDisk = std::make_unique<FileSizeLimit>(3 * 1000 * 1000);
        QVERIFY(fullDisk->isSet());
    }
    QVERIFY(run.send(content, 1, stall));
    QTRY_VERIFY_WITH_TIMEOUT(endedWith(run.b.received, FileFailed), kTransferTimeoutMs);
    QCOMPARE(int(lastReply(run.b.received).getFileResult()), receiverResult);
    if (outage) {
        // The link is back: the blocks go to a download that has ended.
        QVERIFY(fileTransferControllerOf(run.toB())->resumeTask(run.fileId, -1));
    }
    QTRY_VERIFY_WITH_TIMEOUT(endedWith(run.a.sent, FileFailed), kTransferTimeoutMs);
    QCOMPARE(int(lastReply(run.a.sent).getFileResult()), int(FileWriteFailed));
    if (fullDisk)
        fullDisk->lift();

    // Both records stay, and the partial file holds whole blocks of the source only.
    QString partial;
    for (const auto &arguments : run.b.received) {
        const auto reply = arguments.at(0).value<FileTransferReply>();
        if (reply.getTransferFileStatus() == FileRequestSent)
            partial = reply.getFilePath();
    }
    QTRY_VERIFY(QFileInfo::exists(run.recordOf(run.a, Keys::Send)));
    QVERIFY(QFileInfo::exists(run.recordOf(run.b, Keys::Receive)));
    QTest::qWait(50);
    const QByteArray kept = readFile(partial);
    QVERIFY2(kept.size() > 0 && kept.size() < kFileSize && kept.size() % kBlock == 0, qPrintable(QString::number(kept.size())));
    QVERIFY(content.startsWith(kept));
    QString final;
    if (oldRecord) {
        ContinueConfigFile read(run.recordOf(run.b, Keys::Receive));
        NearFileInfo record;
        QVERIFY(read.init(false, QIODevice::ReadOnly));
        QCOMPARE(read.parse(), 0);
        QVERIFY(read.getFileInfo(&record));
        read.close(false);
        QCOMPARE(record.filePath, partial);
        final = record.associateDatas.take(Keys::FinalPath);
        QVERIFY(QFile::rename(partial, final));
        record.filePath = final;
        ContinueConfigFile write(run.recordOf(run.b, Keys::Receive));
        QVERIFY(write.init(false, QIODevice::WriteOnly) && write.writeFileInfo(record));
    }

    // Taken up again over the same connection, with both managers as they were.
    run.a.sent.clear();
    run.b.received.clear();
    ManagerPeer &recoverer = fromReceiver ? run.b : run.a;
    const quint16 answerer = fromReceiver ? run.aPort : run.bPort;
    QVERIFY(recoverer.manager.recoverTaskByOwnerId(ownerData(run.ownerId, !fromReceiver), loopbackDevice(answerer)));
    QTRY_VERIFY_WITH_TIMEOUT(endedWith(run.b.received, FileFinished) && endedWith(run.a.sent, FileFinished),
                             kTransferTimeoutMs);
    QCOMPARE(readFile(lastReply(run.b.received).getFilePath()), content);
    // The partial name is gone; the file has the name it was sent under.
    QVERIFY(!QFileInfo::exists(partial));
    QCOMPARE(QFileInfo(lastReply(run.b.received).getFilePath()).fileName(), QStringLiteral("big.iso"));
    if (oldRecord)
        QCOMPARE(lastReply(run.b.received).getFilePath(), final);
    QTRY_VERIFY(!QFileInfo::exists(run.recordOf(run.a, Keys::Send)));
    QTRY_VERIFY(!QFileInfo::exists(run.recordOf(run.b, Keys::Receive)));
}

void tst_ManagerFailures::editedSourceNeverFinishes_data()
{
    QTest::addColumn<int>("checkType");
    QTest::addColumn<qint64>("editAt"); // -1: cut the source short instead
    QTest::addColumn<int>("result");
    // The partial digest sees neither: both sides once reported 8 with a copy matching neither
    // version of the file.
    QTest::newRow("partial digest, behind the position") << 1 << qint64(kBlock / 2) << int(FileMismatch);
    QTest::newRow("partial digest, ahead of the position") << 1 << qint64(18 * kBlock) << int(FileMismatch);
    // Read before the peer took the file, and sent from those bytes.
    QTest::newRow("partial digest, in a block read ahead") << 1 << qint64(3 * kBlock + 5) << int(FileMismatch);
    // Seen by the receiver's digest, but the sender once reported result -1.
    QTest::newRow("partial digest, in the last block") << 1 << kFileSize - 100 << int(FileMismatch);
    QTest::newRow("whole digest, ahead of the position") << 0 << qint64(18 * kBlock) << int(FileMismatch);
    // The receiver once gave up on its watchdog (result 1) without hearing why.
    QTest::newRow("cut short") << 1 << qint64(-1) << int(FileShortRead);
}

void tst_ManagerFailures::editedSourceNeverFinishes()
{
    QFETCH(int, checkType);
    QFETCH(qint64, editAt);
    QFETCH(int, result);
    Pair run;
    QVERIFY(run.ready);
    const auto edit = [&run, editAt] {
        QFile file(run.source);
        if (editAt < 0) {
            file.resize(10 * kBlock + 5);
            return;
        }
        if (file.open(QIODevice::ReadWrite) && file.seek(editAt))
            file.write(QByteArray(64, 'X'));
    };
    QVERIFY(run.send(patternBytes(kFileSize, 4), checkType, edit));
    QTRY_VERIFY_WITH_TIMEOUT(ended(run.a.sent) && ended(run.b.received), kTransferTimeoutMs);
    QTest::qWait(50);
    QVERIFY(!everReported(run.a.sent, FileFinished));
    QVERIFY(!everReported(run.b.received, FileFinished));
    QCOMPARE(fileStatesOf(run.a.sent).last(), (QPair<int, int>{FileFailed, result}));
    QCOMPARE(fileStatesOf(run.b.received).last(), (QPair<int, int>{FileFailed, result}));
}

void tst_ManagerFailures::operationWhosePeerVanishes_data()
{
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<bool>("bySender");
    QTest::addColumn<FileStates>("expected");
    // The connection closes once the request is written and before any answer: the asking
    // side once reported the request and its sent state, and then nothing, ever.
    QTest::newRow("cancel, sender") << true << true
                                    << FileStates{{FileCancelRequested, 0}, {FileCancelSent, 0},
                                                  {FileCancelSent, FileNotSent}, {FileFailed, FileCancelled}};
    QTest::newRow("cancel, receiver") << true << false
                                      << FileStates{{FileCancelRequested, 0}, {FileCancelSent, 0},
                                                    {FileCancelSent, FileNotSent}, {FileFailed, FileCancelled}};
    QTest::newRow("pause, sender") << false << true
                                   << FileStates{{FilePauseRequested, 0}, {FilePauseSent, 0},
                                                 {FilePauseSent, FileNotSent}};
    QTest::newRow("pause, receiver") << false << false
                                     << FileStates{{FilePauseRequested, 0}, {FilePauseSent, 0},
                                                   {FilePauseSent, FileNotSent}};
}

void tst_ManagerFailures::operationWhosePeerVanishes()
{
    QFETCH(bool, cancel);
    QFETCH(bool, bySender);
    QFETCH(FileStates, expected);
    Pair run;
    QVERIFY(run.ready);
    ManagerPeer &asking = bySender ? run.a : run.b;
    ManagerPeer &peer = bySender ? run.b : run.a;
    QSignalSpy &reports = bySender ? run.a.sent : run.b.received;
    int mark = -1;
    const int sentStatus = cancel ? FileCancelSent : FilePauseSent;
    // Inside the report that the request was written: the peer has not handled it yet, since
    // its answer would need this thread.
    const auto vanish = [&](const FileTransferReply &reply) {
        if (reply.getTransferFileStatus() == sentStatus && reply.getFileResult() == FileSuccess)
            peer.impl()->closeChannels();
    };
    if (bySender)
        QObject::connect(&asking.manager, &NearFieldManager::sendFileStateChange, &run.context, vanish);
    else
        QObject::connect(&asking.manager, &NearFieldManager::reciveFileStateChange, &run.context, vanish);
    QVERIFY(run.send(patternBytes(kFileSize, 5), 1, [&] {
        mark = reports.count();
        FileData request;
        request.setOwnerId(run.ownerId);
        if (cancel)
            asking.manager.cancelTaskByOwnerId(request);
        else
            asking.manager.pauseTaskByOwnerId(request);
    }));
    QTRY_VERIFY_WITH_TIMEOUT(mark >= 0 && asking.impl()->channelCount() == 0, kTransferTimeoutMs);
    FileStates states;
    // Reports of the operation, whatever the file task itself says of the connection's end.
    const auto operationStates = [&] {
        states.clear();
        for (int i = mark; i < reports.count(); ++i) {
            const auto reply = reports.at(i).at(0).value<FileTransferReply>();
            const int status = reply.getTransferFileStatus();
            if (status != FileProgress && reply.getFileResult() != FileTaskQuit)
                states.append({status, reply.getFileResult()});
        }
        return states;
    };
    QTRY_COMPARE_WITH_TIMEOUT(operationStates(), expected, 5000);
    if (!cancel)
        return;
    // Cancelled here as always: the asking side's record and partial download are gone.
    const QString record = run.recordOf(asking, bySender ? Keys::Send : Keys::Receive);
    QTRY_VERIFY(!QFileInfo::exists(record));
    if (!bySender)
        QTRY_COMPARE(QDir(run.b.downloads.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
}

QTEST_GUILESS_MAIN(tst_ManagerFailures)
#include "tst_managerfailures.moc"
