// Recovery of interrupted transfers through the manager: managers in this process with their
// own id seeds and download directories and the same resume-file key, joined over loopback.
#include "FileBytes.h"
#include "FileReplies.h"
#include "FileStates.h"
#include "LogCapture.h"
#include "ManagerPeer.h"
#include "RawPeer.h"
#include "ReplyTypes.h"

#include "nearfield/connection/AdaptDataPackage.h"
#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/FileDataImpl_p.h"
#include "nearfield/core/NearFieldManager.h"
#include "nearfield/core/NearfieldCodec_p.h"
#include "nearfield/core/NearfieldKeys_p.h"
#include "nearfield/core/SeedCreator_p.h"
#include "nearfield/core/TransferSizes_p.h"
#include "nearfield/manager/NearFieldManagerAccess_p.h"
#include "nearfield/manager/NearfieldManagerImpl.h"
#include "nearfield/transfer/ChannelFileControllers.h"
#include "nearfield/transfer/ContinueConfigFile.h"
#include "nearfield/transfer/ContinueClaims.h"
#include "nearfield/transfer/FileTransferController.h"
#include "nearfield/transfer/FileWriteController.h"
#include "nearfield/transfer/RecoveryRights.h"

#include <QCryptographicHash>
#include <QDir>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QTemporaryDir>
#include <QtTest>

using namespace Nearfield;

namespace {

// Cuts real transfers in the middle and checks that either side can take them up again, that bad
// or foreign requests are refused, and that unanswered ones end. interruptedSend() closes the
// connections at the first progress report, which leaves a partial file and a resume record on
// each side. The tests then change a file or record if the case needs it, clear the spies,
// reconnect with connectTo() and call recoverTaskByOwnerId(). Results are read from the order of
// statuses, the last report's code, and the files on disk. Other cases write a record by hand or
// put a silent raw socket in the peer's place.
const QString kResumeKey = QStringLiteral("5b1e0c9a7d3f42e8a6c4b2d0f8e6a4c2");

const QMap<QString, QVariant> kSettings{{QStringLiteral("LocalAuthToken"), QStringLiteral("Rk2pW9vL4xT7qM3z")},
                                        {QStringLiteral("LocalAuthSecretKey"),
                                         QStringLiteral("d7F2kQ9mX4wE6rT1yU8iO3pA5sD0fG2h")},
                                        {QStringLiteral("ResumeFileKey"), kResumeKey}};

// Long enough that the connection is cut with most of it still to come.
constexpr qint64 kFileSize = 24 * Sizes::FileBlockBytes + 777;
// An upper bound for polling, not a delay: the waits return as soon as their condition holds.
constexpr int kTransferTimeoutMs = 60000;

// bytesPerSecond paces the file blocks (0: as fast as the link takes them).
QMap<QString, QVariant> pacedSettings(qint64 bytesPerSecond)
{
    QMap<QString, QVariant> settings = kSettings;
    if (bytesPerSecond > 0)
        settings.insert(QStringLiteral("DataSendPerSecond"), bytesPerSecond);
    return settings;
}

// A manager listening on a port of its own.
struct Peer : ManagerPeer
{
    explicit Peer(quint16 seed, qint64 bytesPerSecond = 0)
        : ManagerPeer(seed, pacedSettings(bytesPerSecond))
        , port(manager.startService(0))
    {
    }
    Peer(quint16 seed, const NearfieldManagerImpl::Limits &limits)
        : ManagerPeer(seed, ManagerPeerConfig{pacedSettings(0), limits})
        , port(manager.startService(0))
    {
    }
    quint16 port = 0;
};

// Continues that wait only briefly for the peer's answer.
NearfieldManagerImpl::Limits briefContinueAnswer()
{
    NearfieldManagerImpl::Limits limits;
    limits.continueAnswerTimeoutMs = 200;
    return limits;
}

// A raw peer on host's port, admitted with the host's own token.
bool admitted(RawPeer &peer, Peer &host)
{
    return peer.admittedBy(*host.impl(), kSettings.value(QStringLiteral("LocalAuthToken")).toString());
}

bool connectTo(Peer &from, quint16 port, const QString &address = QStringLiteral("127.0.0.1"))
{
    if (!connectManager(from, port, address))
        return false;
    // The block reader and writer exist once the peer's version is known.
    return QTest::qWaitFor(
        [&] {
            const auto channel = from.impl()->findChannel(loopbackDevice(port, address), true);
            return channel && fileTransferControllerOf(channel) && fileWriteControllerOf(channel);
        },
        10000);
}

// The statuses, progress left out: how many progress reports there are is the throttle's choice.
QList<int> statusesOf(const QSignalSpy &spy)
{
    QList<int> statuses;
    for (const auto &state : fileStatesOf(spy)) {
        if (state.first != FileProgress)
            statuses.append(state.first);
    }
    return statuses;
}

// The host's file data with the digest kind the host has no setter for.
struct CheckedFileData : FileData
{
    void setCheckType(int checkType)
    {
        // The whole record is read, changed in one field and put back, so the path and direction
        // set earlier are kept. The rows use 0 for the whole digest and 1 for the partial one.
        NearFileInfo info = getfileDataImpl()->getFileInfo();
        info.checkType = checkType;
        getfileDataImpl()->setFileInfo(info);
    }
};

// A send from a to b of content, cut once the cutting side has seen the first block go by.
struct Interrupted
{
    QString ownerId;
    // Where b stores the incoming file, taken from b's own reports. It is the file that the
    // recovery has to complete in place.
    QString partialPath;
    QByteArray content;
    QString source;
};

bool interruptedSend(Peer &a, Peer &b, int checkType, bool cutAtReceiver, Interrupted *out)
{
    if (!connectTo(a, b.port))
        return false;
    // Seed 0: a case that changes the source writes the seed-1 pattern over it.
    out->content = patternBytes(kFileSize, 0);
    out->source = a.downloads.filePath(QStringLiteral("outgoing.bin"));
    if (!writeFile(out->source, out->content))
        return false;
    CheckedFileData data;
    data.setFilePath(out->source);
    data.setIsSender(true);
    data.setEventData(QStringLiteral("recovered file"));
    data.setCheckType(checkType);

    Peer &cutter = cutAtReceiver ? b : a;
    bool cut = false;
    const auto cutOnProgress = [&cutter, &cut](const FileTransferReply &reply) {
        if (cut || reply.getTransferFileStatus() != FileProgress)
            return;
        cut = true;
        cutter.impl()->closeChannels();
    };
    QObject context;
    if (cutAtReceiver)
        QObject::connect(&cutter.manager, &NearFieldManager::reciveFileStateChange, &context, cutOnProgress);
    else
        QObject::connect(&cutter.manager, &NearFieldManager::sendFileStateChange, &context, cutOnProgress);

    if (!a.manager.sendFile(data, {loopbackDevice(b.port)}))
        return false;
    if (!QTest::qWaitFor([&] { return cut && a.impl()->channelCount() == 0 && b.impl()->channelCount() == 0; },
                         kTransferTimeoutMs))
        return false;
    out->ownerId = data.getOwnerId();
    for (int i = 0; i < b.received.count(); ++i) {
        if (replyAt(b.received, i).getTransferFileStatus() == FileRequestSent)
            out->partialPath = replyAt(b.received, i).getFilePath();
    }
    // A write job that was running when the connection went still lands.
    QTest::qWait(50);
    return !out->ownerId.isEmpty() && QFileInfo(out->partialPath).isFile();
}

// Holds what a host would still know after an interruption: the owner id and the direction. The
// rest has to come from the resume record.
FileData ownerData(const QString &ownerId, bool isSender)
{
    FileData data;
    data.setOwnerId(ownerId);
    data.setIsSender(isSender);
    return data;
}

// from connects to the peer listening on port and asks to recover the owner id's transfer, as
// its sender or its receiver.
bool asksToRecover(Peer &from, quint16 port, const QString &ownerId, bool isSender,
                   const QString &address = QStringLiteral("127.0.0.1"))
{
    return connectTo(from, port, address)
           && from.manager.recoverTaskByOwnerId(ownerData(ownerId, isSender), loopbackDevice(port, address));
}

// A resume record written the way the library writes them, under this test's key.
bool writeRecord(const QString &path, const NearFileInfo &record)
{
    // Writing is skipped if the file cannot be opened, but the config is closed in both cases
    // before the result is returned, so the caller can read or damage the file right away.
    ContinueConfigFile config(path);
    const bool written = config.init(true, QIODevice::WriteOnly) && config.writeFileInfo(record);
    config.close(false);
    return written;
}

NearFileInfo readRecord(const QString &path)
{
    NearFileInfo record;
    ContinueConfigFile config(path);
    if (config.init(false, QIODevice::ReadOnly) && config.parse() == 0)
        config.getFileInfo(&record);
    return record;
}

// Queues a file operation of the body type on the channel, as the peer's operation task would.
void queueOperation(ConnectChannel &channel, qint64 taskId, AdaptType type, const NearFileInfo &record)
{
    FileDataImpl request;
    request.setFileInfo(record);
    const auto adapt = NearObjectManager::instance()->getFree<AdaptDataPackage>();
    QVERIFY(adapt);
    adapt->setTaskId(taskId);
    adapt->setAdaptType(type);
    adapt->setTimeout(0);
    adapt->setEncrypt(true);
    adapt->setPriority(SendPriority::Request);
    adapt->setData(request.toJsonBytes());
    channel.addtoQueue(qint32(ProtocolType::Common), adapt);
}

int countOf(const QSignalSpy &spy, int status, int result)
{
    int count = 0;
    for (int i = 0; i < spy.count(); ++i) {
        const FileTransferReply reply = replyAt(spy, i);
        count += reply.getTransferFileStatus() == status && reply.getFileResult() == result ? 1 : 0;
    }
    return count;
}

bool ipv6LoopbackUp()
{
    for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
        if (address == QHostAddress::LocalHostIPv6)
            return true;
    }
    return false;
}

} // namespace

class tst_ManagerRecovery : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void recoverAfterInterruption_data();
    void recoverAfterInterruption();
    void answerRefusesTheRecovery_data();
    void answerRefusesTheRecovery();
    void recoveryRefusedForAnotherPeer_data();
    void recoveryRefusedForAnotherPeer();
    void repeatedContinueStreamsOnce();
    void everyDeviceOfASendMayRecover();
    void tamperedResumeFile_data();
    void tamperedResumeFile();
    void nothingToRecover();
    void unansweredContinueEnds();
    void unansweredRecoveringSendEnds();
    void downloadUnderAnotherPeersOwnerIdRefused();
    void continueOnTwoConnectionsRunsOnce();
    void repeatedContinuesBounded_data();
    void repeatedContinuesBounded();
    void recordOutsideDownloadDirectoryRefused();
};

void tst_ManagerRecovery::initTestCase()
{
    registerReplyTypes();
}

void tst_ManagerRecovery::recoverAfterInterruption_data()
{
    // `fromReceiver` chooses who asks for the recovery; `deletePartial` removes the received bytes
    // but keeps the receiver's record.
    QTest::addColumn<bool>("fromReceiver");
    QTest::addColumn<int>("checkType");
    QTest::addColumn<bool>("deletePartial");
    QTest::newRow("receiver continues, whole digest") << true << 0 << false;
    QTest::newRow("receiver continues, partial digest") << true << 1 << false;
    QTest::newRow("sender recovers, whole digest") << false << 0 << false;
    QTest::newRow("sender recovers, partial digest") << false << 1 << false;
    // The receiver answers 5 and the sender starts again at 0.
    QTest::newRow("sender recovers, partial file gone") << false << 0 << true;
}

void tst_ManagerRecovery::recoverAfterInterruption()
{
    QFETCH(bool, fromReceiver);
    QFETCH(int, checkType);
    QFETCH(bool, deletePartial);
    Peer a(0x5101);
    Peer b(0x5102);
    QVERIFY(a.port && b.port);
    Interrupted cut;
    QVERIFY(interruptedSend(a, b, checkType, fromReceiver, &cut));
    const qint64 partialSize = QFileInfo(cut.partialPath).size();
    QVERIFY2(partialSize < kFileSize, qPrintable(QString::number(partialSize)));
    QVERIFY(QFileInfo(a.resumeFile(cut.ownerId, Keys::Send)).isFile());
    QVERIFY(QFileInfo(b.resumeFile(cut.ownerId, Keys::Receive)).isFile());
    if (deletePartial)
        QVERIFY(QFile::remove(cut.partialPath));

    a.clearSpies();
    b.clearSpies();
    Peer &recoverer = fromReceiver ? b : a;
    Peer &answerer = fromReceiver ? a : b;
    QVERIFY(asksToRecover(recoverer, answerer.port, cut.ownerId, !fromReceiver));

    QTRY_VERIFY_WITH_TIMEOUT(endedWith(b.received, FileFinished) && endedWith(a.sent, FileFinished), kTransferTimeoutMs);
    // Complete, the download leaves its partial name for its own.
    QCOMPARE(readFile(lastReply(b.received).getFilePath()), cut.content);
    QVERIFY(!QFileInfo::exists(cut.partialPath));
    QCOMPARE(lastReply(b.received).getEventData(), QStringLiteral("recovered file"));
    if (fromReceiver) {
        QCOMPARE(statusesOf(b.received), (QList<int>{FileRecoveryStarted, FileContinueRequestBuilt,
                                                     FileRecoveryRequestSent, FileTransferring, FileFinished}));
        QCOMPARE(statusesOf(a.sent),
                 (QList<int>{FileRecoveryStarted, FileMd5Running, FileRecoveryRequestSent, FileFinished}));
    } else {
        QCOMPARE(statusesOf(a.sent), (QList<int>{FileRecoveryStarted, FileMd5Running, FileContinueRequestBuilt,
                                                 FileRecoveryRequestSent, FileTransferring, FileFinished}));
        QCOMPARE(statusesOf(b.received), (QList<int>{FileRecoveryStarted, FileRecoveryRequestSent, FileFinished}));
    }
    // Both sides went on under the first transfer's id.
    QCOMPARE(lastReply(a.sent).getTaskId(), lastReply(b.received).getTaskId());
    QTRY_VERIFY(!QFileInfo::exists(a.resumeFile(cut.ownerId, Keys::Send)));
    QTRY_VERIFY(!QFileInfo::exists(b.resumeFile(cut.ownerId, Keys::Receive)));
}

void tst_ManagerRecovery::answerRefusesTheRecovery_data()
{
    // An `answererResult` of -1 means that no report is checked on the answering side, which has
    // lost its record in those rows.
    QTest::addColumn<bool>("fromReceiver");
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("recovererResult");
    QTest::addColumn<int>("answererResult");
    // The answering sender's digest differs from its record: code 1 with error 1010.
    QTest::newRow("source changed") << true << QStringLiteral("source") << int(FileContinueRefused)
                                    << int(FileResult20);
    // No record at the peer: the failed answer, code 1 with error 1007.
    QTest::newRow("sender lost its record") << true << QStringLiteral("record") << int(FileContinueRefused) << -1;
    // The answering receiver cannot reopen the download (8): its answer carries 1001, and the
    // recovering sender reports 8, not a bare failure.
    QTest::newRow("partial file unusable") << false << QStringLiteral("partial") << int(FileMissing)
                                           << int(FileMissing);
    QTest::newRow("receiver lost its record") << false << QStringLiteral("record") << int(FileConfigParseFailed)
                                              << -1;
}

void tst_ManagerRecovery::answerRefusesTheRecovery()
{
    QFETCH(bool, fromReceiver);
    QFETCH(QString, change);
    QFETCH(int, recovererResult);
    QFETCH(int, answererResult);
    Peer a(0x5201);
    Peer b(0x5202);
    Interrupted cut;
    QVERIFY(interruptedSend(a, b, 0, fromReceiver, &cut));
    Peer &recoverer = fromReceiver ? b : a;
    Peer &answerer = fromReceiver ? a : b;
    if (change == QLatin1String("source")) {
        QVERIFY(writeFile(cut.source, patternBytes(kFileSize, 1)));
    } else if (change == QLatin1String("record")) {
        QVERIFY(QFile::remove(answerer.resumeFile(cut.ownerId, fromReceiver ? Keys::Send : Keys::Receive)));
    } else {
        // Where the partial file was, a directory now.
        QVERIFY(QFile::remove(cut.partialPath));
        QVERIFY(QDir().mkpath(cut.partialPath));
    }
    const qint64 partialSize = QFileInfo(cut.partialPath).size();

    a.clearSpies();
    b.clearSpies();
    QVERIFY(asksToRecover(recoverer, answerer.port, cut.ownerId, !fromReceiver));
    QSignalSpy &recovering = fromReceiver ? b.received : a.sent;
    QSignalSpy &answering = fromReceiver ? a.sent : b.received;
    QTRY_VERIFY_WITH_TIMEOUT(endedWith(recovering, FileFailed), kTransferTimeoutMs);
    QCOMPARE(lastReply(recovering).getFileResult(), recovererResult);
    if (answererResult >= 0) {
        QTRY_VERIFY(endedWith(answering, FileFailed));
        QCOMPARE(lastReply(answering).getFileResult(), answererResult);
    }
    // Refused: nothing written, and the receiver's partial file and record stay for another try.
    QTest::qWait(100);
    QCOMPARE(QFileInfo(cut.partialPath).size(), partialSize);
    if (fromReceiver)
        QVERIFY(QFileInfo(b.resumeFile(cut.ownerId, Keys::Receive)).isFile());
}

void tst_ManagerRecovery::recoveryRefusedForAnotherPeer_data()
{
    QTest::addColumn<bool>("strangerAsReceiver");
    // The stranger holds a forged "receive" record and asks the sender to stream the file.
    QTest::newRow("stranger continues a download") << true;
    // The stranger holds a forged "send" record and asks the receiver to take its blocks.
    QTest::newRow("stranger recovers a send") << false;
}

void tst_ManagerRecovery::recoveryRefusedForAnotherPeer()
{
    QFETCH(bool, strangerAsReceiver);
    if (!ipv6LoopbackUp())
        QSKIP("no IPv6 loopback: the stranger needs an address of its own");
    Peer a(0x5301);
    Peer b(0x5302);
    Peer stranger(0x5303);
    Interrupted cut;
    QVERIFY(interruptedSend(a, b, 0, true, &cut));
    const qint64 partialSize = QFileInfo(cut.partialPath).size();

    // Everything a record holds, but written by the stranger for itself.
    NearFileInfo forged;
    {
        ContinueConfigFile config(a.resumeFile(cut.ownerId, Keys::Send));
        QVERIFY(config.init(false, QIODevice::ReadOnly));
        QCOMPARE(config.parse(), 0);
        QVERIFY(config.getFileInfo(&forged));
    }
    forged.associateDatas.remove(Keys::PeerAddresses);
    Peer &victim = strangerAsReceiver ? a : b;
    QString strangersFile;
    if (strangerAsReceiver) {
        strangersFile = stranger.downloads.filePath(QStringLiteral("wanted.bin"));
        QVERIFY(writeFile(strangersFile, QByteArray()));
        forged.filePath = strangersFile;
        QVERIFY(writeRecord(stranger.resumeFile(cut.ownerId, Keys::Receive), forged));
    } else {
        strangersFile = stranger.downloads.filePath(QStringLiteral("planted.bin"));
        QVERIFY(writeFile(strangersFile, cut.content));
        forged.filePath = strangersFile;
        QVERIFY(writeRecord(stranger.resumeFile(cut.ownerId, Keys::Send), forged));
    }

    a.clearSpies();
    b.clearSpies();
    // From ::1: an address other than the one the transfer was made with.
    QVERIFY(asksToRecover(stranger, victim.port, cut.ownerId, !strangerAsReceiver, QStringLiteral("::1")));
    QSignalSpy &strangersSpy = strangerAsReceiver ? stranger.received : stranger.sent;
    QTRY_VERIFY_WITH_TIMEOUT(endedWith(strangersSpy, FileFailed), kTransferTimeoutMs);
    // The failed answer, the same as for a record that does not exist.
    QCOMPARE(lastReply(strangersSpy).getFileResult(),
             strangerAsReceiver ? int(FileContinueRefused) : int(FileConfigParseFailed));
    QTest::qWait(100);
    // No byte went to the stranger, none of its bytes reached the partial file, and the
    // victim's host heard nothing of it.
    if (strangerAsReceiver)
        QCOMPARE(QFileInfo(strangersFile).size(), qint64(0));
    QCOMPARE(QFileInfo(cut.partialPath).size(), partialSize);
    QVERIFY(victim.sent.isEmpty() && victim.received.isEmpty());

    // The real peer still recovers.
    QVERIFY(asksToRecover(b, a.port, cut.ownerId, false));
    QTRY_VERIFY_WITH_TIMEOUT(endedWith(b.received, FileFinished), kTransferTimeoutMs);
    QCOMPARE(readFile(lastReply(b.received).getFilePath()), cut.content);
}

void tst_ManagerRecovery::repeatedContinueStreamsOnce()
{
    // The peer the transfer was made with asks again and again before the first answer: one
    // request takes the file up, the rest get the failed answer and leave no task behind.
    Peer a(0x5601);
    Peer b(0x5602);
    Interrupted cut;
    QVERIFY(interruptedSend(a, b, 0, true, &cut));
    NearFileInfo record;
    {
        ContinueConfigFile config(b.resumeFile(cut.ownerId, Keys::Receive));
        QVERIFY(config.init(false, QIODevice::ReadOnly));
        QCOMPARE(config.parse(), 0);
        QVERIFY(config.getFileInfo(&record));
    }
    record.fileOffset = QFileInfo(cut.partialPath).size();
    FileDataImpl request;
    request.setFileInfo(record);
    a.clearSpies();
    QVERIFY(connectTo(b, a.port));
    const auto channel = b.impl()->findChannel(loopbackDevice(a.port), true);
    QVERIFY(channel);
    // Below the count of unanswerable acknowledgements that makes a peer close the connection.
    constexpr int requests = 20;
    for (int i = 0; i < requests; ++i) {
        const auto adapt = NearObjectManager::instance()->getFree<AdaptDataPackage>();
        QVERIFY(adapt);
        adapt->setTaskId(record.taskId + i);
        adapt->setAdaptType(AdaptType::StreamContinue);
        adapt->setTimeout(0);
        adapt->setEncrypt(true);
        adapt->setPriority(SendPriority::Request);
        adapt->setData(request.toJsonBytes());
        channel->addtoQueue(qint32(ProtocolType::Common), adapt);
    }
    QTRY_VERIFY_WITH_TIMEOUT(statusesOf(a.sent).contains(FileRecoveryRequestSent), kTransferTimeoutMs);
    QTest::qWait(200);
    QCOMPARE(statusesOf(a.sent).count(FileRecoveryStarted), 1);
    QCOMPARE(statusesOf(a.sent).count(FileRecoveryRequestSent), 1);
    // No refused request left a task on the answering side.
    const auto answering = a.impl()->findChannel(Device{QString(), QStringLiteral("127.0.0.1"), {}}, true);
    QVERIFY(answering);
    for (int i = 1; i < requests; ++i)
        QVERIFY2(!answering->findTaskById(record.taskId + i), qPrintable(QString::number(i)));
}

void tst_ManagerRecovery::everyDeviceOfASendMayRecover()
{
    // The devices of one send share its "send" record: it names each, and each may continue.
    if (!ipv6LoopbackUp())
        QSKIP("no IPv6 loopback: the second device needs an address of its own");
    Peer a(0x5701);
    Peer b(0x5702);
    Peer c(0x5703);
    QVERIFY(connectTo(a, b.port));
    QVERIFY(connectTo(a, c.port, QStringLiteral("::1")));
    const QByteArray content = patternBytes(kFileSize);
    const QString source = a.downloads.filePath(QStringLiteral("shared.bin"));
    QVERIFY(writeFile(source, content));
    FileData data;
    data.setFilePath(source);
    data.setIsSender(true);
    bool cut = false;
    QObject context;
    QObject::connect(&a.manager, &NearFieldManager::sendFileStateChange, &context, [&](const FileTransferReply &reply) {
        if (cut || reply.getTransferFileStatus() != FileProgress)
            return;
        cut = true;
        a.impl()->closeChannels();
    });
    QVERIFY(a.manager.sendFile(data, {loopbackDevice(b.port), loopbackDevice(c.port, QStringLiteral("::1"))}));
    QTRY_VERIFY_WITH_TIMEOUT(cut && b.impl()->channelCount() == 0 && c.impl()->channelCount() == 0, kTransferTimeoutMs);
    QTest::qWait(50);

    NearFileInfo record;
    {
        ContinueConfigFile config(a.resumeFile(data.getOwnerId(), Keys::Send));
        QVERIFY(config.init(false, QIODevice::ReadOnly));
        QCOMPARE(config.parse(), 0);
        QVERIFY(config.getFileInfo(&record));
    }
    const QStringList peers = record.associateDatas.value(Keys::PeerAddresses).split(QLatin1Char(','));
    QVERIFY2(peers.contains(QStringLiteral("127.0.0.1")) && peers.contains(QStringLiteral("::1")),
             qPrintable(peers.join(QLatin1Char(' '))));

    QString partial;
    for (int i = 0; i < c.received.count(); ++i) {
        if (replyAt(c.received, i).getTransferFileStatus() == FileRequestSent)
            partial = replyAt(c.received, i).getFilePath();
    }
    QVERIFY(QFileInfo(partial).isFile());
    c.clearSpies();
    QVERIFY(asksToRecover(c, a.port, data.getOwnerId(), false, QStringLiteral("::1")));
    QTRY_VERIFY_WITH_TIMEOUT(endedWith(c.received, FileFinished), kTransferTimeoutMs);
    QCOMPARE(readFile(lastReply(c.received).getFilePath()), content);
}

void tst_ManagerRecovery::tamperedResumeFile_data()
{
    QTest::addColumn<bool>("sending");
    QTest::addColumn<QString>("tamper");
    QTest::addColumn<int>("result");
    // The four kinds of damage to the record itself are tried for both directions, which gives
    // eight rows. The two rows after the loop concern the partial file, so they exist for the
    // receiving side alone.
    for (const bool sending : {false, true}) {
        const char *kind = sending ? "send" : "receive";
        QTest::addRow("%s, wrong key", kind) << sending << QStringLiteral("key") << int(FileConfigDecryptFailed);
        QTest::addRow("%s, truncated", kind) << sending << QStringLiteral("truncate") << int(FileConfigDecryptFailed);
        QTest::addRow("%s, not JSON", kind) << sending << QStringLiteral("json") << int(FileConfigParseFailed);
        QTest::addRow("%s, no file id", kind) << sending << QStringLiteral("fileId") << int(FileConfigParseFailed);
    }
    // The partial file holds more than the recorded length.
    QTest::newRow("receive, offset beyond the length") << false << QStringLiteral("length") << int(FileMismatch);
    // A download that cannot be reopened asks for no blocks: they would be acknowledged and never
    // written.
    QTest::newRow("receive, partial file unusable") << false << QStringLiteral("partial") << int(FileMissing);
}

void tst_ManagerRecovery::tamperedResumeFile()
{
    QFETCH(bool, sending);
    QFETCH(QString, tamper);
    QFETCH(int, result);
    Peer a(0x5401);
    Peer b(0x5402);
    QVERIFY(connectTo(b, a.port));
    const QString ownerId = QStringLiteral("4242");
    const QString partial = b.downloads.filePath(QStringLiteral("partial.bin"));
    QVERIFY(writeFile(partial, patternBytes(2000)));
    NearFileInfo record;
    record.taskId = 77;
    record.ownerId = ownerId;
    record.fileId = QStringLiteral("9191");
    record.filePath = partial;
    record.fileLength = 5000;
    record.checkType = 0;
    if (tamper == QLatin1String("fileId"))
        record.fileId.clear();
    if (tamper == QLatin1String("length"))
        record.fileLength = 1000;
    const QString path = b.resumeFile(ownerId, sending ? Keys::Send : Keys::Receive);
    QVERIFY(writeRecord(path, record));
    if (tamper == QLatin1String("key") || tamper == QLatin1String("json")) {
        const QByteArray plain = tamper == QLatin1String("json") ? QByteArray("{\"ownerId\": \"4242\", ") : QByteArray();
        QByteArray cipher;
        if (tamper == QLatin1String("key")) {
            const QByteArray written = readFile(path);
            QByteArray clear;
            QVERIFY(aesEcbDecrypt(written.constData(), written.size(), kResumeKey, &clear));
            QVERIFY(aesEcbEncrypt(clear.constData(), clear.size(), QStringLiteral("00000000000000000000000000000000"),
                                  &cipher));
        } else {
            QVERIFY(aesEcbEncrypt(plain.constData(), plain.size(), kResumeKey, &cipher));
        }
        QVERIFY(writeFile(path, cipher));
    }
    if (tamper == QLatin1String("truncate"))
        QVERIFY(writeFile(path, readFile(path).left(readFile(path).size() - 5)));

    qint64 partialSize = 2000;
    if (tamper == QLatin1String("partial")) {
        QVERIFY(QFile::remove(partial));
        QVERIFY(QDir().mkpath(partial));
        partialSize = QFileInfo(partial).size();
    }

    a.clearSpies();
    // The peer has no record of this owner id: a request reaching it would be answered as such.
    const QString peerAnswer = QStringLiteral("recive failed resume file task");
    LogCapture log(QStringList{peerAnswer});
    QVERIFY(b.manager.recoverTaskByOwnerId(ownerData(ownerId, sending), loopbackDevice(a.port)));
    QSignalSpy &reports = sending ? b.sent : b.received;
    QTRY_VERIFY_WITH_TIMEOUT(endedWith(reports, FileFailed), 10000);
    QCOMPARE(lastReply(reports).getFileResult(), result);
    // Nothing was asked of the peer, and nothing was deleted.
    QTest::qWait(100);
    QVERIFY(a.sent.isEmpty() && a.received.isEmpty());
    QVERIFY(!log.contains(peerAnswer));
    QCOMPARE(QFileInfo(partial).size(), partialSize);
    QVERIFY(QFileInfo(path).isFile());
}

void tst_ManagerRecovery::nothingToRecover()
{
    Peer a(0x5501);
    Peer b(0x5502);
    QVERIFY(connectTo(b, a.port));
    // A device without a channel, then an owner id without any record.
    QVERIFY(b.manager.recoverTaskByOwnerId(ownerData(QStringLiteral("1"), true), loopbackDevice(4999, QStringLiteral("127.0.0.9"))));
    QTRY_COMPARE(b.sent.count(), 1);
    QCOMPARE(lastReply(b.sent).getFileResult(), FileNoChannel);
    QVERIFY(b.manager.recoverTaskByOwnerId(ownerData(QStringLiteral("1"), true), loopbackDevice(a.port)));
    QTRY_COMPARE(b.sent.count(), 2);
    QCOMPARE(lastReply(b.sent).getTransferFileStatus(), FileFailed);
    QCOMPARE(lastReply(b.sent).getFileResult(), FileBlockOutside);
    // A recovering sender whose source is gone ends before it sends anything.
    const QString source = b.downloads.filePath(QStringLiteral("gone.bin"));
    NearFileInfo record;
    record.ownerId = QStringLiteral("2");
    record.fileId = QStringLiteral("3");
    record.filePath = source;
    record.fileLength = 10;
    QVERIFY(writeRecord(b.resumeFile(record.ownerId, Keys::Send), record));
    QVERIFY(b.manager.recoverTaskByOwnerId(ownerData(record.ownerId, true), loopbackDevice(a.port)));
    QTRY_VERIFY(endedWith(b.sent, FileFailed) && b.sent.count() == 4);
    QCOMPARE(lastReply(b.sent).getFileResult(), FileBlockOutside);
    QCOMPARE(statusesOf(b.sent).mid(2), (QList<int>{FileRecoveryStarted, FileFailed}));
    QTest::qWait(50);
    QVERIFY(a.received.isEmpty());
}

void tst_ManagerRecovery::unansweredContinueEnds()
{
    // A peer that takes the continue request and never answers: the download ends, keeping its
    // partial file and record for another try, instead of waiting for the connection to end.
    Peer b(0x5801, briefContinueAnswer());
    RawPeer silent(b.port);
    QVERIFY(admitted(silent, b));
    const QString partial = b.downloads.filePath(QStringLiteral("waiting.bin"));
    QVERIFY(writeFile(partial, patternBytes(3000)));
    NearFileInfo record;
    record.taskId = 99;
    record.ownerId = QStringLiteral("5858");
    record.fileId = QStringLiteral("5859");
    record.filePath = partial;
    record.fileLength = 9000;
    const QString path = b.resumeFile(record.ownerId, Keys::Receive);
    QVERIFY(writeRecord(path, record));

    const Device peer{QString(), QStringLiteral("127.0.0.1"), {silent.socket.localPort()}};
    QVERIFY(b.manager.recoverTaskByOwnerId(ownerData(record.ownerId, false), peer));
    QTRY_VERIFY_WITH_TIMEOUT(endedWith(b.received, FileFailed), 10000);
    QCOMPARE(lastReply(b.received).getFileResult(), FileNotSent);
    QCOMPARE(statusesOf(b.received), (QList<int>{FileRecoveryStarted, FileContinueRequestBuilt,
                                                 FileRecoveryRequestSent, FileFailed}));
    QCOMPARE(QFileInfo(partial).size(), qint64(3000));
    QVERIFY(QFileInfo(path).isFile());
    // Let go: the same download can be continued again.
    QVERIFY(b.manager.recoverTaskByOwnerId(ownerData(record.ownerId, false), peer));
    QTRY_COMPARE_WITH_TIMEOUT(statusesOf(b.received).count(FileFailed), 2, 10000);
    QCOMPARE(lastReply(b.received).getFileResult(), FileNotSent);
}

void tst_ManagerRecovery::unansweredRecoveringSendEnds()
{
    // The sending side of the same: a recovery whose request the peer never answers ends with
    // a last report, and its "send" record stays.
    Peer a(0x5811, briefContinueAnswer());
    RawPeer silent(a.port);
    QVERIFY(admitted(silent, a));
    // The block reader exists once the peer's version is known.
    silent.send(pingFrame(7));
    const Device peer{QString(), QStringLiteral("127.0.0.1"), {silent.socket.localPort()}};
    QTRY_VERIFY(a.impl()->findChannel(peer, false) && fileTransferControllerOf(a.impl()->findChannel(peer, false)));
    const QString source = a.downloads.filePath(QStringLiteral("kept.bin"));
    QVERIFY(writeFile(source, patternBytes(9000)));
    NearFileInfo record;
    record.taskId = 98;
    record.ownerId = QStringLiteral("5868");
    record.fileId = QStringLiteral("5869");
    record.filePath = source;
    record.fileLength = 9000;
    const QString path = a.resumeFile(record.ownerId, Keys::Send);
    QVERIFY(writeRecord(path, record));

    QVERIFY(a.manager.recoverTaskByOwnerId(ownerData(record.ownerId, true), peer));
    QTRY_VERIFY_WITH_TIMEOUT(endedWith(a.sent, FileFailed), 10000);
    QCOMPARE(lastReply(a.sent).getFileResult(), FileNotSent);
    QCOMPARE(statusesOf(a.sent).mid(statusesOf(a.sent).size() - 2), (QList<int>{FileRecoveryRequestSent, FileFailed}));
    QVERIFY(QFileInfo(path).isFile());
    // Let go on the reader too: the same send can be recovered again.
    QVERIFY(a.manager.recoverTaskByOwnerId(ownerData(record.ownerId, true), peer));
    QTRY_COMPARE_WITH_TIMEOUT(statusesOf(a.sent).count(FileFailed), 2, 10000);
    QCOMPARE(statusesOf(a.sent).count(FileRecoveryRequestSent), 2);
    QVERIFY(QFileInfo(path).isFile());
}


void tst_ManagerRecovery::downloadUnderAnotherPeersOwnerIdRefused()
{
    // Another peer's new download under the owner id overwrote the interrupted download's
    // record, then deleted it: the real peer's continue was refused and its partial orphaned.
    Peer a(0x5a01);
    Peer b(0x5a02);
    Interrupted cut;
    QVERIFY(interruptedSend(a, b, 0, true, &cut));
    const QString record = b.resumeFile(cut.ownerId, Keys::Receive);
    const QByteArray recordBytes = readFile(record);
    QVERIFY(!recordBytes.isEmpty());
    const qint64 partialSize = QFileInfo(cut.partialPath).size();
    const QStringList filesBefore = QDir(b.downloads.path()).entryList(QDir::Files);

    b.clearSpies();
    RawPeer stranger(b.port, QStringLiteral("127.0.0.2"));
    QVERIFY(admitted(stranger, b));
    NearFileInfo decoy;
    decoy.ownerId = cut.ownerId;
    decoy.fileId = QStringLiteral("4040");
    decoy.filePath = QStringLiteral("decoy.bin");
    decoy.fileLength = 1000;
    stranger.send(fileRequestFrame(0x5a10, decoy));
    QTRY_VERIFY(endedWith(b.received, FileFailed));
    QCOMPARE(lastReply(b.received).getFileResult(), FileMissing);
    QCOMPARE(QDir(b.downloads.path()).entryList(QDir::Files), filesBefore);
    QCOMPARE(readFile(record), recordBytes);
    QCOMPARE(QFileInfo(cut.partialPath).size(), partialSize);

    // The peer the transfer was made with still continues it.
    b.clearSpies();
    QVERIFY(asksToRecover(b, a.port, cut.ownerId, false));
    QTRY_VERIFY_WITH_TIMEOUT(endedWith(b.received, FileFinished), kTransferTimeoutMs);
    QCOMPARE(readFile(lastReply(b.received).getFilePath()), cut.content);
}

void tst_ManagerRecovery::continueOnTwoConnectionsRunsOnce()
{
    // The recorded peer asked on a second connection while the first continue ran: both were
    // answered 4, and two writers shared the partial file.
    // Made last, so its rate is the one the process's settings keep.
    Peer b(0x5b02);
    Peer a(0x5b01, 4 * 1024 * 1024);
    Interrupted cut;
    QVERIFY(interruptedSend(a, b, 0, true, &cut));
    NearFileInfo request = readRecord(a.resumeFile(cut.ownerId, Keys::Send));
    QVERIFY(!request.fileId.isEmpty());

    a.clearSpies();
    b.clearSpies();
    QVERIFY(asksToRecover(a, b.port, cut.ownerId, true));
    QTRY_VERIFY_WITH_TIMEOUT(statusesOf(b.received).contains(FileRecoveryRequestSent), kTransferTimeoutMs);
    QVERIFY(!endedWith(b.received, FileFinished));
    // The same peer's address, a connection of its own, the same request.
    RawPeer second(b.port);
    QVERIFY(admitted(second, b));
    FileDataImpl again;
    again.setFileInfo(request);
    second.send(plainFrame(ProtocolType::Common, request.taskId + 1, again.toJsonBytes(), AdaptType::StreamContinue));

    QTRY_VERIFY_WITH_TIMEOUT(endedWith(b.received, FileFinished) && endedWith(a.sent, FileFinished), kTransferTimeoutMs);
    QCOMPARE(readFile(lastReply(b.received).getFilePath()), cut.content);
    QCOMPARE(statusesOf(b.received).count(FileRecoveryStarted), 1);
    QCOMPARE(statusesOf(b.received).count(FileRecoveryRequestSent), 1);
    QVERIFY(second.isOpen());
}

void tst_ManagerRecovery::repeatedContinuesBounded_data()
{
    QTest::addColumn<bool>("rewind");
    // Continues of a file that streams would start it again each time.
    QTest::newRow("twenty at once while it streams") << false;
    // Paused, then asked to go on from 0, again and again.
    QTest::newRow("pause, then back to 0") << true;
}

void tst_ManagerRecovery::repeatedContinuesBounded()
{
    // A receiver's twenty continue requests of a few hundred bytes had the whole file sent
    // twenty times.
    QFETCH(bool, rewind);
    // The settings are the process's: the paced peer is made last, or the other's take its
    // rate away and the file ends before it can be paused.
    Peer b(0x5c02);
    Peer a(0x5c01, 8 * 1024 * 1024);
    QVERIFY(connectTo(a, b.port));
    const QByteArray content = patternBytes(kFileSize, 3);
    const QString source = a.downloads.filePath(QStringLiteral("asked-again.bin"));
    QVERIFY(writeFile(source, content));
    FileData data;
    data.setFilePath(source);
    data.setIsSender(true);
    QVERIFY(a.manager.sendFile(data, {loopbackDevice(b.port)}));
    const auto receiving = b.impl()->findChannel(loopbackDevice(a.port), true);
    QVERIFY(receiving);
    const std::shared_ptr<FileWriteController> writer = fileWriteControllerOf(receiving);
    NearFileInfo record;
    QTRY_VERIFY(writer->findFileInfoByOwnerId(data.getOwnerId(), &record));
    writer->setBlockTimeoutMs(60000);
    const auto sending = a.impl()->findChannel(Device{QString(), QStringLiteral("127.0.0.1"), {}}, true);
    QVERIFY(sending && fileTransferControllerOf(sending));
    const auto readerState = [&] {
        NearFileInfo state;
        fileTransferControllerOf(sending)->findFileInfoByFileId(record.fileId, &state);
        return state;
    };
    const auto answered = [&] { return statusesOf(a.sent).count(FileResumeSent); };
    qint64 nextId = record.taskId + 1000;
    NearFileInfo fromZero = record;
    fromZero.fileOffset = 0;

    constexpr int requests = 20;
    if (!rewind) {
        for (int i = 0; i < requests; ++i)
            queueOperation(*receiving, nextId++, AdaptType::StreamContinue, fromZero);
        QTRY_COMPARE_WITH_TIMEOUT(answered(), requests, kTransferTimeoutMs);
        QCOMPARE(countOf(a.sent, FileResumeSent, FileSuccess), 0);
    } else {
        // Each pause and continue is two answers for tasks the receiver does not know: kept
        // below the count that closes the connection.
        constexpr int cycles = 10;
        bool refused = false;
        for (int i = 0; i < cycles; ++i) {
            if (!refused) {
                QTRY_VERIFY_WITH_TIMEOUT(readerState().pauseFlag == 0
                                             && readerState().fileOffset > uncountedRewindBytes + Sizes::FileBlockBytes,
                                         kTransferTimeoutMs);
            }
            queueOperation(*receiving, nextId++, AdaptType::StreamPause, fromZero);
            QTRY_VERIFY(readerState().pauseFlag != 0);
            queueOperation(*receiving, nextId++, AdaptType::StreamContinue, fromZero);
            QTRY_COMPARE(answered(), i + 1);
            refused = countOf(a.sent, FileResumeSent, FileSuccess) < i + 1;
        }
        QCOMPARE(countOf(a.sent, FileResumeSent, FileSuccess), ContinueClaims::maxContinuesPerConnection);
        // A continue from where the receiver stands re-sends nothing, and is still taken.
        QVERIFY(writer->findFileInfoByOwnerId(data.getOwnerId(), &record));
        queueOperation(*receiving, nextId++, AdaptType::StreamContinue, record);
        QTRY_COMPARE(answered(), cycles + 1);
        QCOMPARE(countOf(a.sent, FileResumeSent, FileSuccess), ContinueClaims::maxContinuesPerConnection + 1);
    }
    QTRY_VERIFY_WITH_TIMEOUT(endedWith(b.received, FileFinished) && endedWith(a.sent, FileFinished), kTransferTimeoutMs);
    QCOMPARE(readFile(lastReply(b.received).getFilePath()), content);
}

void tst_ManagerRecovery::recordOutsideDownloadDirectoryRefused()
{
    // A record naming a file outside the download directory made a continue write the
    // peer's bytes into it.
    Peer a(0x5d01);
    Peer b(0x5d02);
    Interrupted cut;
    QVERIFY(interruptedSend(a, b, 0, true, &cut));
    QTemporaryDir elsewhere;
    const QString outside = elsewhere.filePath(QStringLiteral("precious.bin"));
    QVERIFY(writeFile(outside, QByteArray("kept as it was")));
    const QString path = b.resumeFile(cut.ownerId, Keys::Receive);
    NearFileInfo record = readRecord(path);
    QVERIFY(!record.fileId.isEmpty());
    record.filePath = outside;
    QVERIFY(writeRecord(path, record));

    a.clearSpies();
    b.clearSpies();
    // Both ways in: the receiver continues, and the sender recovers over the same connection.
    QVERIFY(asksToRecover(b, a.port, cut.ownerId, false));
    QTRY_VERIFY_WITH_TIMEOUT(endedWith(b.received, FileFailed), kTransferTimeoutMs);
    QCOMPARE(lastReply(b.received).getFileResult(), FileConfigParseFailed);
    QVERIFY(a.manager.recoverTaskByOwnerId(ownerData(cut.ownerId, true), loopbackDevice(b.port)));
    QTRY_VERIFY_WITH_TIMEOUT(endedWith(a.sent, FileFailed), kTransferTimeoutMs);
    QTest::qWait(100);
    QCOMPARE(readFile(outside), QByteArray("kept as it was"));
    QVERIFY(QFileInfo(path).isFile());
}

QTEST_GUILESS_MAIN(tst_ManagerRecovery)
#include "tst_managerrecovery.moc"
