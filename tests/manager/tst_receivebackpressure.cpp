// A receiver whose disk is slower than the link: it stops reading the connection while blocks
// wait for the disk and goes on once the writer has caught up, so no file fails for it and the
// blocks held stay bounded.
#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/connection/SocketReciveController.h"
#include "nearfield/core/FileData.h"
#include "nearfield/core/FileDataImpl_p.h"
#include "nearfield/core/FileTransferReply.h"
#include "nearfield/core/NearFieldManager.h"
#include "nearfield/core/TransferSizes_p.h"
#include "nearfield/manager/NearFieldManagerAccess_p.h"
#include "nearfield/transfer/ChannelFileControllers.h"
#include "nearfield/transfer/FileTransferController.h"
#include "nearfield/transfer/FileWriteController.h"

#include "FileBytes.h"
#include "FileReplies.h"
#include "ManagerPeer.h"
#include "MemoryFigures.h"
#include "ReplyTypes.h"
#include "WorkerGate.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <tuple>

using namespace Nearfield;

namespace {

const QMap<QString, QVariant> kPlainSettings{{QStringLiteral("LocalAuthToken"), QStringLiteral("Pk4wN7vB2xQ9mT5s")},
                                             {QStringLiteral("LocalAuthSecretKey"),
                                              QStringLiteral("r8T2yU5iO1pA7sD3fG9hJ4kL6zX0cV2b")}};

// One send of this many files of 1 MiB, a few times over.
constexpr int kManyFiles = 100;
constexpr int kRounds = 2;
// Files sent at once, their size and the rounds; NEARFIELD_TEST_LARGE_FILE_MIB=64 runs them at
// the size the suite leaves out for its time.
constexpr int kLargeFiles = 16;
constexpr qint64 kLargeFileMiB = 4;
constexpr int kLargeRounds = 5;
// What the receiver may hold for each active transfer.
constexpr qint64 kPerTransferBytes = 8 * 1024 * 1024;

// The last reply of each file id, and how many of its replies were failures.
struct Outcomes
{
    explicit Outcomes(const QSignalSpy &spy)
    {
        for (int i = 0; i < spy.count(); ++i) {
            const FileTransferReply reply = replyAt(spy, i);
            last.insert(reply.getFileId(), reply);
            if (reply.getTransferFileStatus() == FileFailed)
                failed.insert(reply.getFileId());
        }
    }
    bool allEnded(const QStringList &ids) const
    {
        for (const QString &id : ids) {
            const int status = last.value(id).getTransferFileStatus();
            if (status != FileFinished && status != FileFailed)
                return false;
        }
        return true;
    }
    QMap<QString, FileTransferReply> last;
    QSet<QString> failed;
};

// Two managers joined over loopback; "a" connects to "b".
struct Joined
{
    explicit Joined(quint16 seed)
        : a(seed, kPlainSettings)
        , b(quint16(seed + 1), kPlainSettings)
    {
        // The disk is what this suite slows down, not the download places: a hundred files of
        // one send are open at once on each side.
        NearfieldManagerImpl::Limits limits;
        limits.maxOpenDownloadsPerAddress = limits.maxOpenDownloads;
        a.impl()->setLimits(limits);
        b.impl()->setLimits(limits);
        port = b.manager.startService(0);
        if (!port || !connectManager(a, port))
            return;
        toB = testing::managerImpl(a.manager)->findChannel(loopbackDevice(port), true);
        if (!toB || !QTest::qWaitFor([this] { return bool(fileTransferControllerOf(toB)); }, 5000))
            return;
        ready = QTest::qWaitFor(
            [this] {
                toA = testing::managerImpl(b.manager)->findChannel(loopbackDevice(0), true);
                return toA && fileTransferControllerOf(toA);
            },
            5000);
    }

    // Sends the named file of from's download directory to the other side; its file id.
    static QString send(ManagerPeer &from, const Device &to, const QString &name, bool encrypt)
    {
        FileData data;
        data.setFilePath(from.downloads.filePath(name));
        data.setIsSender(true);
        data.setEncrypt(encrypt);
        if (from.manager.sendFile(data, {to}) == 0)
            return QString();
        struct Recorded : FileData
        {
            using FileData::getfileDataImpl;
        };
        const auto impl = static_cast<Recorded &>(data).getfileDataImpl();
        if (!QTest::qWaitFor([&] { return !impl->getFileId().isEmpty(); }, 5000))
            return QString();
        return impl->getFileId();
    }

    ManagerPeer a;
    ManagerPeer b;
    quint16 port = 0;
    std::shared_ptr<ConnectChannel> toB;
    std::shared_ptr<ConnectChannel> toA;
    bool ready = false;
};

// Files of one side made for a test: their names and contents' digests.
struct Batch
{
    Batch(ManagerPeer &owner, const QString &prefix, int count, qint64 size)
    {
        for (int i = 0; i < count; ++i) {
            const QString name = QStringLiteral("%1-%2.bin").arg(prefix).arg(i);
            const QByteArray content = patternBytes(size, i + 1 + prefix.size() * 1000);
            if (!writeFile(owner.downloads.filePath(name), content))
                return;
            names.append(name);
            digests.append(md5Hex(content));
        }
        made = true;
    }
    QStringList names;
    QStringList digests;
    bool made = false;
};

} // namespace

class tst_ReceiveBackPressure : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void manyFilesToSlowDisk_data();
    void manyFilesToSlowDisk();
    void filesBothWaysOneDiskSlow_data();
    void filesBothWaysOneDiskSlow();
    void largeFilesAtOnce();
};

void tst_ReceiveBackPressure::initTestCase()
{
    registerReplyTypes();
}

void tst_ReceiveBackPressure::manyFilesToSlowDisk_data()
{
    QTest::addColumn<bool>("encrypt");
    QTest::newRow("plain") << false;
    QTest::newRow("enciphered") << true;
}

// One send of many files of 1 MiB while the receiver's disk takes its time over every block:
// every file arrives whole, none fails with a block write error; a few rounds, since the
// blocks' interleaving differs from run to run.
void tst_ReceiveBackPressure::manyFilesToSlowDisk()
{
    QFETCH(bool, encrypt);
    for (int round = 0; round < kRounds; ++round) {
        Joined peers(quint16(0x7101 + 2 * round + (encrypt ? 0x10 : 0)));
        QVERIFY(peers.ready);
        const std::shared_ptr<FileWriteController> writer = fileWriteControllerOf(peers.toA);
        Batch batch(peers.a, QStringLiteral("many"), kManyFiles, 1024 * 1024);
        QVERIFY(batch.made);
        QStringList ids;
        {
            // The disk stands still for a while, then takes its time over every block.
            WorkerGate stalled(testing::writerThread(*writer));
            testing::setWriterBlockDelayMs(*writer, 2);
            for (const QString &name : batch.names) {
                ids.append(Joined::send(peers.a, loopbackDevice(peers.port), name, encrypt));
                QVERIFY(!ids.last().isEmpty());
            }
            if (!QTest::qWaitFor([&] { return peers.toA->getReciveController()->isReadingPausedForDisk(); }, 3000))
                fprintf(stderr, "round %d: the sender kept the receiver under its bound\n", round);
        }
        QVERIFY2(QTest::qWaitFor([&] { return Outcomes(peers.b.received).allEnded(ids); }, 90000),
                 qPrintable(QStringLiteral("round %1").arg(round)));
        const Outcomes received(peers.b.received);
        QString failures;
        for (const QString &id : received.failed)
            failures += QStringLiteral(" %1").arg(received.last.value(id).getFileResult());
        QVERIFY2(received.failed.isEmpty(), qPrintable(QStringLiteral("round %1: %2 of %3 failed, results%4")
                                                           .arg(round)
                                                           .arg(received.failed.size())
                                                           .arg(kManyFiles)
                                                           .arg(failures)));
        for (int i = 0; i < kManyFiles; ++i) {
            const FileTransferReply last = received.last.value(ids.at(i));
            QCOMPARE(last.getTransferFileStatus(), int(FileFinished));
            QCOMPARE(md5Hex(readFile(last.getFilePath())), batch.digests.at(i));
        }
        QTRY_VERIFY_WITH_TIMEOUT(Outcomes(peers.a.sent).allEnded(ids), 10000);
        QVERIFY(Outcomes(peers.a.sent).failed.isEmpty());
    }
}

void tst_ReceiveBackPressure::filesBothWaysOneDiskSlow_data()
{
    QTest::addColumn<bool>("slowAtB");
    QTest::newRow("b's disk slow") << true;
    QTest::newRow("a's disk slow") << false;
}

// Files flow both ways on one connection while one side's disk is slow, with a bound that the
// blocks reach: that side stops reading, yet its acknowledgements and its own blocks still
// leave, and once its writer caught up it reads the other side's again. Both directions finish.
void tst_ReceiveBackPressure::filesBothWaysOneDiskSlow()
{
    QFETCH(bool, slowAtB);
    Joined peers(slowAtB ? 0x7301 : 0x7311);
    QVERIFY(peers.ready);
    // toA is b's end: its writer takes a's files.
    const std::shared_ptr<ConnectChannel> slowEnd = slowAtB ? peers.toA : peers.toB;
    const std::shared_ptr<FileWriteController> writer = fileWriteControllerOf(slowEnd);
    testing::setWriterPendingBound(*writer, 6);
    testing::setWriterBlockDelayMs(*writer, 15);
    QSignalSpy paused(slowEnd->getReciveController(), &SocketReciveController::readingPausedForDisk);
    const qint64 size = 3 * Sizes::FileBlockBytes + 77;
    Batch fromA(peers.a, QStringLiteral("a"), 10, size);
    Batch fromB(peers.b, QStringLiteral("b"), 10, size);
    QVERIFY(fromA.made && fromB.made);
    QStringList toB;
    QStringList toA;
    {
        // The disk stands still until the blocks reach the bound.
        WorkerGate stalled(testing::writerThread(*writer));
        for (int i = 0; i < 10; ++i) {
            toB.append(Joined::send(peers.a, loopbackDevice(peers.port), fromA.names.at(i), false));
            toA.append(Joined::send(peers.b, loopbackDevice(0), fromB.names.at(i), false));
            QVERIFY(!toB.last().isEmpty() && !toA.last().isEmpty());
        }
        QVERIFY(QTest::qWaitFor([&] { return !paused.isEmpty(); }, 8000));
    }
    QVERIFY(QTest::qWaitFor([&] { return Outcomes(peers.b.received).allEnded(toB) && Outcomes(peers.a.received).allEnded(toA); },
                            90000));
    QVERIFY(!paused.isEmpty());
    QCOMPARE(paused.first().at(0).toBool(), true);
    QVERIFY(!slowEnd->getReciveController()->isReadingPaused());
    for (const auto &direction : {std::make_tuple(&peers.b, &toB, &fromA), std::make_tuple(&peers.a, &toA, &fromB)}) {
        const Outcomes received(std::get<0>(direction)->received);
        QVERIFY(received.failed.isEmpty());
        for (int i = 0; i < 10; ++i) {
            const FileTransferReply last = received.last.value(std::get<1>(direction)->at(i));
            QCOMPARE(last.getTransferFileStatus(), int(FileFinished));
            QCOMPARE(md5Hex(readFile(last.getFilePath())), std::get<2>(direction)->digests.at(i));
        }
    }
}

// Many large files at once, several times: all finish, and what the receiver holds stays
// within its share per active transfer.
void tst_ReceiveBackPressure::largeFilesAtOnce()
{
    const qint64 mib = qEnvironmentVariableIsSet("NEARFIELD_TEST_LARGE_FILE_MIB")
                           ? qEnvironmentVariableIntValue("NEARFIELD_TEST_LARGE_FILE_MIB")
                           : kLargeFileMiB;
    for (int round = 0; round < kLargeRounds; ++round) {
        Joined peers(quint16(0x7401 + 2 * round));
        QVERIFY(peers.ready);
        const std::shared_ptr<FileWriteController> writer = fileWriteControllerOf(peers.toA);
        Batch batch(peers.a, QStringLiteral("large"), kLargeFiles, mib * 1024 * 1024);
        QVERIFY(batch.made);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const qint64 idleKb = statusKb("VmRSS");
        PeakSampler held([&] { return qint64(writer->pendingBlockCount()) * FileTransferController::blockSize
                                      + peers.toA->queuedBytes(); });
        PeakSampler rss([&] { return statusKb("VmRSS") - idleKb; });
        QStringList ids;
        for (const QString &name : batch.names) {
            ids.append(Joined::send(peers.a, loopbackDevice(peers.port), name, false));
            QVERIFY(!ids.last().isEmpty());
        }
        QVERIFY2(QTest::qWaitFor([&] { return Outcomes(peers.b.received).allEnded(ids); }, 120000),
                 qPrintable(QStringLiteral("round %1").arg(round)));
        const Outcomes received(peers.b.received);
        QVERIFY(received.failed.isEmpty());
        for (int i = 0; i < kLargeFiles; ++i)
            QCOMPARE(md5Hex(readFile(received.last.value(ids.at(i)).getFilePath())), batch.digests.at(i));
        const QString figures = QStringLiteral("round %1: %2 files of %3 MiB, receiver held at most %4 KiB, "
                                               "both managers' RSS at most %5 KiB above idle")
                                    .arg(round)
                                    .arg(kLargeFiles)
                                    .arg(mib)
                                    .arg(held.take() / 1024)
                                    .arg(rss.take());
        fprintf(stderr, "%s\n", qPrintable(figures));
        QVERIFY2(held.take() <= kLargeFiles * kPerTransferBytes, qPrintable(figures));
        // Sender and receiver share this process: the bound holds for both together.
        QVERIFY2(rss.take() * 1024 <= kLargeFiles * kPerTransferBytes, qPrintable(figures));
    }
}

QTEST_GUILESS_MAIN(tst_ReceiveBackPressure)
#include "tst_receivebackpressure.moc"
