// Many files from one manager to another at once: the blocks in flight on a connection, the
// files beyond what the peer holds open waiting their turn, and the send rate.
#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/core/FileTransferReply.h"
#include "nearfield/core/NearFieldManager.h"
#include "nearfield/transfer/FileWriteController.h"

#include "FileBytes.h"
#include "JoinedPeers.h"
#include "WorkerGate.h"

#include <QHash>
#include <QtTest>

#include <memory>

using namespace Nearfield;

namespace {

const QMap<QString, QVariant> kSettings{{QStringLiteral("LocalAuthToken"), QStringLiteral("Rk4wP9zT2mX7qL1v")},
                                        {QStringLiteral("LocalAuthSecretKey"),
                                         QStringLiteral("n8B3vC6xZ1aS4dF7gH0jK2lQ5wE9rT3y")},
                                        {QStringLiteral("ResumeFileKey"), QStringLiteral("5e1a9c3f7b2d6e0a4c8f1b5d9e3a7c2f")}};

// The size of each of the hundred files on a slow disk; the suite keeps it small, and
// NEARFIELD_MANY_FILES_SIZE sets another (1048576 for the full case).
qint64 slowDiskFileSize()
{
    const qint64 fromEnvironment = qEnvironmentVariableIntValue("NEARFIELD_MANY_FILES_SIZE");
    return fromEnvironment > 0 ? fromEnvironment : 96 * 1024;
}

// The last status of every file id a spy saw.
QHash<QString, int> lastStatuses(const QSignalSpy &spy)
{
    QHash<QString, int> last;
    for (int i = 0; i < spy.count(); ++i) {
        const FileTransferReply reply = replyAt(spy, i);
        last.insert(reply.getFileId(), reply.getTransferFileStatus());
    }
    return last;
}

bool isEnd(int status)
{
    return status == FileFinished || status == FileFailed;
}

// Whether every one of the files has ended on that side.
bool allEnded(const QSignalSpy &spy, const QStringList &fileIds)
{
    const QHash<QString, int> last = lastStatuses(spy);
    for (const QString &fileId : fileIds) {
        if (!isEnd(last.value(fileId, -1)))
            return false;
    }
    return true;
}

int countStatus(const QSignalSpy &spy, int status)
{
    int count = 0;
    for (int i = 0; i < spy.count(); ++i)
        count += replyAt(spy, i).getTransferFileStatus() == status ? 1 : 0;
    return count;
}

// Writes count files of size bytes at a and sends them all in order; their file ids, empty
// when a send was refused.
QStringList sendMany(JoinedPeers &peers, int count, qint64 size, QList<QByteArray> *contents)
{
    QStringList fileIds;
    for (int i = 0; i < count; ++i) {
        contents->append(patternBytes(size, 300 + i));
        const QString name = QStringLiteral("many%1.bin").arg(i);
        if (!writeFile(peers.sourcePath(name), contents->last()))
            return {};
        fileIds.append(peers.sendWritten(name));
        if (fileIds.last().isEmpty())
            return {};
    }
    return fileIds;
}

// Every file arrived whole on b, under the name of its own download.
bool allArrived(const JoinedPeers &peers, const QStringList &fileIds, const QList<QByteArray> &contents, QString *why)
{
    for (int i = 0; i < fileIds.size(); ++i) {
        const QList<FileTransferReply> replies = repliesOf(peers.b.received, fileIds.at(i));
        if (replies.isEmpty() || replies.last().getTransferFileStatus() != FileFinished) {
            *why = QStringLiteral("file %1 did not finish").arg(i);
            return false;
        }
        if (readFile(replies.last().getFilePath()) != contents.at(i)) {
            *why = QStringLiteral("file %1 differs").arg(i);
            return false;
        }
    }
    return true;
}

} // namespace

class tst_ManagerManyFiles : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void manyFilesOnASlowDisk_data();
    void manyFilesOnASlowDisk();
};

void tst_ManagerManyFiles::initTestCase()
{
    qRegisterMetaType<FileTransferReply>("Nearfield::FileTransferReply");
}

void tst_ManagerManyFiles::manyFilesOnASlowDisk_data()
{
    QTest::addColumn<bool>("encrypt");
    QTest::addColumn<bool>("slowDisk");
    QTest::addColumn<qint64>("size");
    // A hundred files in rotation used to put more blocks before the receiver's disk than it
    // holds, and it failed the ones past its bound.
    for (int run = 0; run < 20; ++run) {
        const bool encrypt = run % 2 == 1;
        QTest::newRow(qPrintable(QStringLiteral("run %1, %2").arg(run).arg(encrypt ? "enciphered" : "plain")))
            << encrypt << true << slowDiskFileSize();
    }
    QTest::newRow("the test directory's disk as it is, 1 MiB each") << false << false << qint64(1024 * 1024);
}

void tst_ManagerManyFiles::manyFilesOnASlowDisk()
{
    QFETCH(bool, encrypt);
    QFETCH(bool, slowDisk);
    QFETCH(qint64, size);
    JoinedPeers peers(kSettings);
    QVERIFY(peers.isReady());
    peers.encrypt = encrypt;
    std::unique_ptr<SlowedWorker> slowed;
    if (slowDisk)
        slowed = std::make_unique<SlowedWorker>(testing::writerThread(*peers.channelOfB()->getFileWriteController()), 200, 250);
    QList<QByteArray> contents;
    const QStringList fileIds = sendMany(peers, 100, size, &contents);
    QCOMPARE(fileIds.size(), 100);
    QTRY_VERIFY_WITH_TIMEOUT(allEnded(peers.a.sent, fileIds) && allEnded(peers.b.received, fileIds), 60000);
    const int failed = countStatus(peers.a.sent, FileFailed) + countStatus(peers.b.received, FileFailed);
    qInfo("failed reports: %d", failed);
    QCOMPARE(failed, 0);
    QString why;
    QVERIFY2(allArrived(peers, fileIds, contents, &why), qPrintable(why));
}

QTEST_GUILESS_MAIN(tst_ManagerManyFiles)
#include "tst_managermanyfiles.moc"
