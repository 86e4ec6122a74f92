#include "nearfield/core/DeleteLater_p.h"
#include "nearfield/core/NearDataCacheManager_p.h"
#include "nearfield/core/NearfieldEnums.h"
#include "nearfield/core/ThreadPoolManager_p.h"
#include "nearfield/core/TransferSizes_p.h"
#include "nearfield/transfer/ContinueConfigFile.h"
#include "nearfield/transfer/DownloadBudget.h"
#include "nearfield/transfer/DownloadNames.h"
#include "nearfield/transfer/FileWriteController.h"
#include "nearfield/transfer/PendingRemovals.h"
#include "nearfield/transfer/RecordJobs.h"

#include "FileBytes.h"
#include "ThreadCount.h"
#include "WorkerGate.h"

#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace Nearfield;

namespace {

constexpr int blockSize = int(Sizes::FileBlockBytes);

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

void writeOrFail(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

NearFileInfo download(const QString &name, const QByteArray &content, int checkType = 1)
{
    NearFileInfo info;
    info.taskId = 7;
    info.ownerId = QStringLiteral("Owner-") + QString::number(qHash(name));
    info.fileId = QStringLiteral("file-") + QString::number(qHash(name));
    info.filePath = name;
    info.fileLength = content.size();
    info.checkType = checkType;
    info.fileMD5 = checkType == 1 ? partialMd5Hex(content) : md5Hex(content);
    return info;
}

struct Answer
{
    int result = -1;
    NearFileInfo record;
    int calls = 0;
};

} // namespace

class tst_FileWriteController : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        NearDataCacheManager::instance()->setData(
            {{QStringLiteral("ResumeFileKey"), QStringLiteral("00112233445566778899aabbccddeeff")}});
    }
    void init();
    void cleanup();

    void freeNames_data();
    void freeNames();
    void hostileNames_data();
    void hostileNames();
    void takenNumberedNamesGiveARandomOne();
    void existingFileNeverOpened();
    void blocksAndDigest_data();
    void blocksAndDigest();
    void blockOutsideFile_data();
    void blockOutsideFile();
    void refusedLengths_data();
    void refusedLengths();
    void downloadsBounded();
    void absoluteSavePathReplacedOnlyOnSuccess_data();
    void absoluteSavePathReplacedOnlyOnSuccess();
    void absoluteDirectorySavePath();
    void directoryRemovedBetweenDownloads_data();
    void directoryRemovedBetweenDownloads();
    void continuedDownloadDigestFromDisk();
    void emptyFile_data();
    void emptyFile();
    void blocksOfEndedDownloads_data();
    void blocksOfEndedDownloads();
    void cancelAnswersQueuedWrites();
    void recordFate_data();
    void recordFate();
    void blocksQueuedBehindAFailureFail();
    void writtenBlockLetGoAtOnce();
    void ackAfterWriteWhenBacklogged();
    void diskBacklogPausesInsteadOfFailing();
    void watchdogSparesBlocksWaitingForTheDisk();
    void watchdogPerDownload();
    void watchdogWaitsForPendingInput();
    void stallOfOurOwnCostsNothing();
    void hostPauseKeepsThePlace();
    void senderPauseGivesBackThePlace();
    void senderPauseFailsPastTheBound();
    void placesSharedByAddress();
    void announcedLengthsReserved_data();
    void announcedLengthsReserved();
    void watchdogEndsLastDownloadInsideTick();
    void lookups();
    void threadStopsOnUnInit();

private:
    QString addDownload(const NearFileInfo &info, const QString &savePath = QString(), bool isContinue = false)
    {
        return writer->addDownloadFile(info, savePath, isContinue);
    }
    // Posts one block and waits for its answer.
    Answer writeBlock(const QString &fileId, qint64 offset, const QByteArray &bytes)
    {
        auto answer = std::make_shared<Answer>();
        writer->writeFileBlock(fileId, offset, bytes, [answer](TransferFileResult result, const NearFileInfo &record) {
            answer->result = result;
            answer->record = record;
            ++answer->calls;
        });
        if (!QTest::qWaitFor([&] { return answer->calls > 0; }, 10000))
            return Answer();
        return *answer;
    }
    // Writes content in blocks from offset; the last answer.
    Answer writeFrom(const NearFileInfo &info, const QByteArray &content, qint64 offset = 0)
    {
        Answer last;
        for (qint64 at = offset; at < content.size(); at += blockSize) {
            last = writeBlock(info.fileId, at, content.mid(int(at), blockSize));
            if (last.result != FileSuccess)
                break;
        }
        return last;
    }
    QString configPathOf(const NearFileInfo &info) const
    {
        return ContinueConfigFile::configPath(writer->getConfigDir(), info.ownerId, QStringLiteral("receive"));
    }

    QTemporaryDir *dir = nullptr;
    std::shared_ptr<ThreadPoolManager> pool;
    std::shared_ptr<FileWriteController> writer;
};

void tst_FileWriteController::init()
{
    dir = new QTemporaryDir();
    QVERIFY(dir->isValid());
    pool = std::make_shared<ThreadPoolManager>();
    pool->init(true, 0);
    writer = makeDeleteLaterShared(new FileWriteController());
    writer->init(pool, dir->filePath(QStringLiteral("downloads")));
}

void tst_FileWriteController::cleanup()
{
    RecordJobs::instance()->setDelayMs(RecordJobs::defaultDelayMs);
    writer->unInit();
    writer.reset();
    pool->release();
    pool.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    delete dir;
    dir = nullptr;
}

void tst_FileWriteController::freeNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("existing");
    QTest::addColumn<QString>("expected");
    QTest::newRow("free") << "a.txt" << QStringList() << "a.txt";
    QTest::newRow("two taken") << "a.txt" << QStringList{"a.txt", "a(1).txt"} << "a(2).txt";
    QTest::newRow("no suffix") << "README" << QStringList{"README"} << "README(1)";
    // Another download of the same name is being written.
    QTest::newRow("partial name taken") << "a.txt" << QStringList{".a.txt.nfpart"} << "a(1).txt";
    QTest::newRow("double suffix") << "x.tar.gz" << QStringList{"x.tar.gz"} << "x.tar(1).gz";
    QTest::newRow("dangling link counts as taken") << "l.txt" << QStringList{"@l.txt"} << "l(1).txt";
    QTest::newRow("dangling link as the partial name") << "l.txt" << QStringList{"@.l.txt.nfpart"} << "l(1).txt";
    QTest::newRow("directory of that name") << "d.txt" << QStringList{"d.txt/"} << "d(1).txt";
    QTest::newRow("names and partial names taken in turn")
        << "a.txt" << QStringList{"a.txt", ".a(1).txt.nfpart", "a(2).txt", "@.a(3).txt.nfpart"} << "a(4).txt";
}

void tst_FileWriteController::freeNames()
{
    QFETCH(QString, name);
    QFETCH(QStringList, existing);
    QFETCH(QString, expected);
    const QString downloads = writer->getWriteDir();
    for (const QString &taken : existing) {
        if (taken.startsWith(QLatin1Char('@')))
            QVERIFY(QFile::link(dir->filePath(QStringLiteral("nowhere")), downloads + QLatin1Char('/') + taken.mid(1)));
        else if (taken.endsWith(QLatin1Char('/')))
            QVERIFY(QDir(downloads).mkdir(taken));
        else
            writeOrFail(downloads + QLatin1Char('/') + taken, "old");
    }
    const NearFileInfo info = download(name, "new");
    const QString path = addDownload(info);
    // Written under the partial name of the free one, which it takes once complete.
    const QString final = downloads + QLatin1Char('/') + expected;
    QCOMPARE(path, partialPathOf(final));
    QVERIFY(QFileInfo(path).isFile());
    NearFileInfo record;
    QVERIFY(writer->findFileInfoByFileId(info.fileId, &record));
    QCOMPARE(record.associateDatas.value(QStringLiteral("finalPath")), final);
    const Answer last = writeBlock(info.fileId, 0, "new");
    QCOMPARE(last.result, int(FileSuccess));
    QCOMPARE(last.record.filePath, final);
    QCOMPARE(readAll(final), QByteArray("new"));
    QVERIFY(!QFile::exists(path));
    for (const QString &taken : existing) {
        if (!taken.startsWith(QLatin1Char('@')) && !taken.endsWith(QLatin1Char('/')))
            QCOMPARE(readAll(downloads + QLatin1Char('/') + taken), QByteArray("old"));
    }
}

void tst_FileWriteController::hostileNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    QTest::newRow("parent path") << "../../etc/passwd" << "passwd";
    QTest::newRow("backslashes") << "..\\..\\boot.ini" << "boot.ini";
    QTest::newRow("absolute") << "/etc/shadow" << "shadow";
    QTest::newRow("trailing separator") << "dir/" << "download";
    QTest::newRow("dot") << "." << "download";
    QTest::newRow("dot dot") << ".." << "download";
    QTest::newRow("empty") << "" << "download";
    QTest::newRow("leading dots") << "...hidden.txt" << "hidden.txt";
    QTest::newRow("control characters") << QStringLiteral("a\x01\tb\nc\x7f.txt") << "abc.txt";
    QTest::newRow("dots hidden by controls") << QStringLiteral(".\x01.") << "download";
    QTest::newRow("long, suffix kept") << QString(300, QLatin1Char('n')) + ".txt" << QString(251, QLatin1Char('n')) + ".txt";
    // 200 three-byte characters: 600 bytes; 84 of them and the suffix fit in 255.
    QTest::newRow("long multibyte") << QString(200, QChar(0x6587)) + ".md" << QString(84, QChar(0x6587)) + ".md";
}

void tst_FileWriteController::hostileNames()
{
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QCOMPARE(sanitizeReceivedFileName(name), expected);
    const QString path = addDownload(download(name, "x"));
    QVERIFY(!path.isEmpty());
    QCOMPARE(QFileInfo(path).absolutePath(), QFileInfo(writer->getWriteDir()).absoluteFilePath());
    QCOMPARE(QFileInfo(path).fileName(), QFileInfo(partialPathOf(expected)).fileName());
    QVERIFY(QFileInfo(path).fileName().toUtf8().size() <= maxFileNameBytes);
    QVERIFY(QFileInfo(path).isFile());
}

void tst_FileWriteController::takenNumberedNamesGiveARandomOne()
{
    const QString downloads = writer->getWriteDir();
    writeOrFail(downloads + QStringLiteral("/t.bin"), "old");
    for (int n = 1; n <= maxFreeNameNumber; ++n)
        writeOrFail(downloads + QStringLiteral("/t(%1).bin").arg(n), "old");
    // Past the numbered names, a random one.
    const QString path = addDownload(download(QStringLiteral("t.bin"), "new"));
    QVERIFY(!path.isEmpty());
    QVERIFY2(QRegularExpression(QStringLiteral("^\\.t\\([0-9a-f]{8}\\)\\.bin\\.nfpart$")).match(QFileInfo(path).fileName()).hasMatch(),
             qPrintable(path));
    QCOMPARE(readAll(downloads + QStringLiteral("/t(9).bin")), QByteArray("old"));
    QCOMPARE(QDir(downloads).entryList(QDir::Files).size(), maxFreeNameNumber + 1);
}

void tst_FileWriteController::existingFileNeverOpened()
{
    // A free name that is taken between the choice and the open must not be truncated.
    const QString downloads = writer->getWriteDir();
    const NearFileInfo info = download(QStringLiteral("race.txt"), patternBytes(10));
    QVERIFY(addDownload(info, downloads + QStringLiteral("/")).endsWith(QStringLiteral("/.race.txt.nfpart")));
    writeOrFail(downloads + QStringLiteral("/other.txt"), "keep");
    NearFileInfo second = download(QStringLiteral("other.txt"), patternBytes(10));
    const QString path = addDownload(second);
    QCOMPARE(QFileInfo(path).fileName(), QStringLiteral(".other(1).txt.nfpart"));
    QCOMPARE(readAll(downloads + QStringLiteral("/other.txt")), QByteArray("keep"));
}

void tst_FileWriteController::blocksAndDigest_data()
{
    QTest::addColumn<int>("checkType");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("digest"); // "good", "upper", "wrong" or "none"
    QTest::addColumn<int>("result");
    // The blocks' order; empty: one after another.
    QTest::addColumn<QList<int>>("order");
    // Every block posted while the writer is held, so the digest takes them as they arrive (past
    // the digest workers' bound, the rest from the writer) and the last waits for them.
    QTest::addColumn<bool>("held");
    QTest::newRow("partial, 3 blocks") << 1 << 1500000 << "good" << int(FileSuccess) << QList<int>() << false;
    QTest::newRow("partial, upper-case digest") << 1 << 1500000 << "upper" << int(FileSuccess) << QList<int>() << false;
    QTest::newRow("partial, wrong digest") << 1 << 1500000 << "wrong" << int(FileMismatch) << QList<int>() << false;
    QTest::newRow("whole, one block and a byte")
        << 0 << blockSize + 1 << "good" << int(FileSuccess) << QList<int>() << false;
    QTest::newRow("whole, wrong digest") << 0 << blockSize + 1 << "wrong" << int(FileMismatch) << QList<int>() << false;
    QTest::newRow("one byte") << 1 << 1 << "good" << int(FileSuccess) << QList<int>() << false;
    QTest::newRow("no digest, not checked") << 0 << 1000 << "none" << int(FileSuccess) << QList<int>() << false;
    // Every block is hashed while it is written: out of order, the digest is made from the disk
    // once the file is complete.
    QTest::newRow("partial, last block first")
        << 1 << 1500000 << "good" << int(FileSuccess) << QList<int>{2, 0, 1} << false;
    QTest::newRow("whole, last block first")
        << 0 << 1500000 << "good" << int(FileSuccess) << QList<int>{2, 0, 1} << false;
    QTest::newRow("partial, wrong digest, first block last")
        << 1 << 1500000 << "wrong" << int(FileMismatch) << QList<int>{1, 2, 0} << false;
    // The blocks between the two parts are not hashed at all.
    QTest::newRow("partial, blocks between the parts") << 1 << 5 * blockSize + 3 << "good" << int(FileSuccess)
                                                       << QList<int>() << false;
    QTest::newRow("partial, blocks between the parts, last block first")
        << 1 << 5 * blockSize + 3 << "good" << int(FileSuccess) << QList<int>{5, 0, 1, 2, 3, 4} << false;
    QTest::newRow("partial, writer held") << 1 << 1500000 << "good" << int(FileSuccess) << QList<int>() << true;
    QTest::newRow("partial, wrong digest, writer held")
        << 1 << 1500000 << "wrong" << int(FileMismatch) << QList<int>() << true;
    QTest::newRow("whole, past the digest bound, writer held")
        << 0 << 12 * blockSize + 5 << "good" << int(FileSuccess) << QList<int>() << true;
    QTest::newRow("whole, wrong digest, past the digest bound, writer held")
        << 0 << 12 * blockSize + 5 << "wrong" << int(FileMismatch) << QList<int>() << true;
    QTest::newRow("partial, last block first, writer held")
        << 1 << 5 * blockSize + 3 << "good" << int(FileSuccess) << QList<int>{5, 0, 1, 2, 3, 4} << true;
}

void tst_FileWriteController::blocksAndDigest()
{
    QFETCH(int, checkType);
    QFETCH(int, size);
    QFETCH(QString, digest);
    QFETCH(int, result);
    QFETCH(QList<int>, order);
    QFETCH(bool, held);
    const QByteArray content = patternBytes(size);
    NearFileInfo info = download(QStringLiteral("data.bin"), content, checkType);
    if (digest == QLatin1String("upper"))
        info.fileMD5 = info.fileMD5.toUpper();
    else if (digest == QLatin1String("wrong"))
        info.fileMD5 = md5Hex("something else");
    else if (digest == QLatin1String("none"))
        info.fileMD5.clear();
    const QString path = addDownload(info);
    QVERIFY(!path.isEmpty());
    QTRY_VERIFY(QFile::exists(configPathOf(info)));

    Answer last;
    if (held) {
        QList<int> indexes = order;
        for (int index = 0; indexes.size() < (size + blockSize - 1) / blockSize; ++index)
            indexes.append(index);
        auto answers = std::make_shared<QVector<Answer>>(indexes.size());
        {
            WorkerGate gate(testing::writerThread(*writer));
            for (int i = 0; i < indexes.size(); ++i) {
                const qint64 offset = indexes.at(i) * qint64(blockSize);
                writer->writeFileBlock(info.fileId, offset, content.mid(int(offset), blockSize),
                                       [answers, i](TransferFileResult result, const NearFileInfo &record) {
                                           (*answers)[i].result = result;
                                           (*answers)[i].record = record;
                                           ++(*answers)[i].calls;
                                       });
            }
        }
        QTRY_VERIFY_WITH_TIMEOUT(answers->last().calls > 0, 10000);
        for (int i = 0; i + 1 < answers->size(); ++i)
            QCOMPARE(answers->at(i).result, int(FileSuccess));
        last = answers->last();
    } else if (order.isEmpty()) {
        last = writeFrom(info, content);
    }
    for (const int index : held ? QList<int>() : order) {
        const qint64 offset = index * qint64(blockSize);
        last = writeBlock(info.fileId, offset, content.mid(int(offset), blockSize));
    }
    QCOMPARE(last.calls, 1);
    QCOMPARE(last.result, result);
    if (result == FileSuccess) {
        QTRY_VERIFY(!QFile::exists(configPathOf(info)));
        QCOMPARE(last.record.fileOffset, qint64(size));
        QCOMPARE(readAll(last.record.filePath), content);
        QVERIFY(!QFile::exists(path));
    } else {
        // Kept for a continue, but with nothing of the copy that failed its digest.
        QTRY_COMPARE(QFileInfo(path).size(), qint64(0));
        QVERIFY(QFile::exists(configPathOf(info)));
    }
}

void tst_FileWriteController::blockOutsideFile_data()
{
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<int>("size");
    QTest::newRow("empty block") << qint64(0) << 0;
    QTest::newRow("one byte beyond") << qint64(1) << 1000;
    QTest::newRow("negative offset") << qint64(-1) << 10;
    QTest::newRow("offset that overflows") << std::numeric_limits<qint64>::max() - 5 << 10;
}

void tst_FileWriteController::blockOutsideFile()
{
    const NearFileInfo info = download(QStringLiteral("out.bin"), patternBytes(1000));
    const QString path = addDownload(info);
    QVERIFY(!path.isEmpty());
    QFETCH(qint64, offset);
    QFETCH(int, size);
    QCOMPARE(writeBlock(info.fileId, offset, patternBytes(size)).result, int(FileBlockOutside));
    // Kept for a continue, with nothing written.
    QTest::qWait(20);
    QCOMPARE(QFileInfo(path).size(), qint64(0));
    // The download has failed: later blocks are answered as failures.
    QCOMPARE(writeBlock(info.fileId, 0, patternBytes(1000)).result, int(FileWriteFailed));
}

void tst_FileWriteController::refusedLengths_data()
{
    QTest::addColumn<qint64>("length");
    QTest::newRow("negative") << qint64(-1);
    QTest::newRow("absurd") << FileWriteController::maxFileLength + 1;
    QTest::newRow("beyond the free space") << FileWriteController::maxFileLength;
}

void tst_FileWriteController::refusedLengths()
{
    QFETCH(qint64, length);
    NearFileInfo info = download(QStringLiteral("huge.bin"), "x");
    info.fileLength = length;
    FileWriteController::Refusal why = FileWriteController::Refusal::None;
    QVERIFY(writer->addDownloadFile(info, QString(), false, &why).isEmpty());
    QCOMPARE(int(why), int(FileWriteController::Refusal::Refused));
    QVERIFY(QDir(writer->getWriteDir()).entryList(QDir::Files).isEmpty());
    QVERIFY(!writer->findFileInfoByFileId(info.fileId, nullptr));
}

void tst_FileWriteController::downloadsBounded()
{
    // A peer announcing file after file cannot hold open files without limit.
    for (int i = 0; i < FileWriteController::maxDownloads; ++i)
        QVERIFY(!addDownload(download(QStringLiteral("many%1.bin").arg(i), "abc")).isEmpty());
    // Refused as busy: the bound frees again as downloads end.
    FileWriteController::Refusal why = FileWriteController::Refusal::None;
    QVERIFY(writer->addDownloadFile(download(QStringLiteral("one-more.bin"), "abc"), QString(), false, &why).isEmpty());
    QCOMPARE(int(why), int(FileWriteController::Refusal::PlacesFull));
    QVERIFY(writer->removeTask(download(QStringLiteral("many0.bin"), "abc").fileId));
    QVERIFY(!addDownload(download(QStringLiteral("one-more.bin"), "abc")).isEmpty());
}

void tst_FileWriteController::absoluteSavePathReplacedOnlyOnSuccess_data()
{
    QTest::addColumn<bool>("succeeds");
    QTest::newRow("complete") << true;
    QTest::newRow("digest mismatch") << false;
}

void tst_FileWriteController::absoluteSavePathReplacedOnlyOnSuccess()
{
    // A failed download once deleted the host's own file that it had been told to replace.
    QFETCH(bool, succeeds);
    const QString target = dir->filePath(QStringLiteral("elsewhere/report.pdf"));
    QVERIFY(QDir().mkpath(QFileInfo(target).path()));
    writeOrFail(target, "the old report");
    const QByteArray content = patternBytes(700000);
    NearFileInfo info = download(QStringLiteral("report.pdf"), content);
    if (!succeeds)
        info.fileMD5 = md5Hex("not it");
    const QString path = addDownload(info, target);
    QVERIFY(!path.isEmpty());
    QVERIFY(path != target);
    QCOMPARE(QFileInfo(path).absolutePath(), QFileInfo(target).absolutePath());
    NearFileInfo record;
    QVERIFY(writer->findFileInfoByFileId(info.fileId, &record));
    QCOMPARE(record.filePath, path);
    QCOMPARE(record.associateDatas.value(QStringLiteral("savePath")), target);

    QCOMPARE(writeBlock(info.fileId, 0, content.left(blockSize)).result, int(FileSuccess));
    QCOMPARE(readAll(target), QByteArray("the old report"));
    const Answer last = writeBlock(info.fileId, blockSize, content.mid(blockSize));
    if (succeeds) {
        QCOMPARE(last.result, int(FileSuccess));
        QCOMPARE(last.record.filePath, target);
        QCOMPARE(readAll(target), content);
        QVERIFY(!QFile::exists(path));
    } else {
        QCOMPARE(last.result, int(FileMismatch));
        // The temporary file stays beside the target for a continue, emptied.
        QTRY_COMPARE(QFileInfo(path).size(), qint64(0));
        QCOMPARE(readAll(target), QByteArray("the old report"));
    }
    QCOMPARE(QDir(QFileInfo(target).path()).entryList(QDir::Files | QDir::Hidden).size(), succeeds ? 1 : 2);
}

void tst_FileWriteController::absoluteDirectorySavePath()
{
    const QString chosen = dir->filePath(QStringLiteral("chosen")) + QLatin1Char('/');
    const NearFileInfo info = download(QStringLiteral("../x.txt"), "abc");
    const QString path = addDownload(info, chosen);
    const QString final = QDir::cleanPath(chosen) + QStringLiteral("/x.txt");
    QCOMPARE(path, partialPathOf(final));
    QCOMPARE(writeBlock(info.fileId, 0, "abc").result, int(FileSuccess));
    QCOMPARE(readAll(final), QByteArray("abc"));
}

void tst_FileWriteController::directoryRemovedBetweenDownloads_data()
{
    QTest::addColumn<bool>("chosen");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<qint64>("length"); // announced; -1: the content's
    QTest::addColumn<bool>("freeSpaceSeam");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("download directory") << false << QByteArray("abc") << qint64(-1) << false << true;
    QTest::newRow("host's directory") << true << QByteArray("abc") << qint64(-1) << false << true;
    QTest::newRow("empty file") << false << QByteArray() << qint64(-1) << false << true;
    // No free-space question on the disk: the open finds the directory missing.
    QTest::newRow("free space from a seam") << false << QByteArray("abc") << qint64(-1) << true << true;
    // The free-space check is still made on the directory made again.
    QTest::newRow("more than the disk holds") << false << QByteArray("abc") << FileWriteController::maxFileLength
                                              << false << false;
}

void tst_FileWriteController::directoryRemovedBetweenDownloads()
{
    QFETCH(bool, chosen);
    QFETCH(QByteArray, content);
    QFETCH(qint64, length);
    QFETCH(bool, freeSpaceSeam);
    QFETCH(bool, accepted);
    if (freeSpaceSeam)
        writer->setFreeSpaceQuery([](const QString &) { return qint64(1) << 40; });
    const QString saveIn = chosen ? dir->filePath(QStringLiteral("chosen")) + QLatin1Char('/') : QString();
    const QString target = chosen ? QDir::cleanPath(saveIn) : writer->getWriteDir();
    const NearFileInfo first = download(QStringLiteral("first.txt"), "one");
    QVERIFY(!addDownload(first, saveIn).isEmpty());
    QCOMPARE(writeBlock(first.fileId, 0, "one").result, int(FileSuccess));
    QCOMPARE(readAll(target + QStringLiteral("/first.txt")), QByteArray("one"));

    QVERIFY(QDir(target).removeRecursively());
    NearFileInfo second = download(QStringLiteral("second.txt"), content);
    if (length >= 0)
        second.fileLength = length;
    const QString path = addDownload(second, saveIn);
    QCOMPARE(!path.isEmpty(), accepted);
    if (!accepted)
        return;
    if (!content.isEmpty())
        QCOMPARE(writeBlock(second.fileId, 0, content).result, int(FileSuccess));
    QCOMPARE(readAll(target + QStringLiteral("/second.txt")), content);
}

void tst_FileWriteController::continuedDownloadDigestFromDisk()
{
    // A continued download's running digest once lacked the bytes written before the restart.
    const QByteArray content = patternBytes(3 * blockSize + 10, 5);
    const QString partial = writer->getWriteDir() + QStringLiteral("/cont.bin");
    writeOrFail(partial, content.left(blockSize));
    NearFileInfo info = download(QStringLiteral("cont.bin"), content, 0);
    info.filePath = partial;
    info.fileOffset = blockSize;
    QCOMPARE(addDownload(info, QString(), true), partial);
    const Answer last = writeFrom(info, content, blockSize);
    QCOMPARE(last.result, int(FileSuccess));
    QCOMPARE(readAll(partial), content);
}

void tst_FileWriteController::emptyFile_data()
{
    QTest::addColumn<QString>("digest");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("digest of no bytes") << md5Hex(QByteArray()) << true;
    QTest::newRow("no digest") << QString() << true;
    QTest::newRow("wrong digest") << md5Hex("x") << false;
}

void tst_FileWriteController::emptyFile()
{
    QFETCH(QString, digest);
    QFETCH(bool, accepted);
    NearFileInfo info = download(QStringLiteral("empty.txt"), QByteArray());
    info.fileMD5 = digest;
    const QString path = addDownload(info);
    QCOMPARE(!path.isEmpty(), accepted);
    QCOMPARE(QFileInfo::exists(writer->getWriteDir() + QStringLiteral("/empty.txt")), accepted);
    if (accepted) {
        QCOMPARE(QFileInfo(path).size(), qint64(0));
        // Complete at once: no resume file, nothing more to write.
        QVERIFY(!QFile::exists(configPathOf(info)));
        QCOMPARE(writeBlock(info.fileId, 0, "x").result, int(FileWriteFailed));
    }
}

void tst_FileWriteController::blocksOfEndedDownloads_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("result");
    QTest::newRow("never registered") << "unknown" << int(FileWriteFailed);
    QTest::newRow("write failed") << "failed" << int(FileWriteFailed);
    QTest::newRow("paused") << "paused" << int(FileCancelled);
    QTest::newRow("cancelled") << "cancelled" << int(FileCancelled);
    QTest::newRow("resumed") << "resumed" << int(FileSuccess);
}

void tst_FileWriteController::blocksOfEndedDownloads()
{
    QFETCH(QString, how);
    QFETCH(int, result);
    const QByteArray content = patternBytes(2 * blockSize);
    const NearFileInfo info = download(QStringLiteral("ended.bin"), content);
    QString fileId = info.fileId;
    if (how == QLatin1String("unknown")) {
        fileId = QStringLiteral("nobody");
    } else {
        QVERIFY(!addDownload(info).isEmpty());
        if (how == QLatin1String("failed"))
            QCOMPARE(writeBlock(fileId, 1, QByteArray(2 * blockSize, 'x')).result, int(FileBlockOutside));
        else if (how == QLatin1String("paused"))
            writer->pauseTask(fileId);
        else if (how == QLatin1String("cancelled"))
            QVERIFY(writer->cancelTask(fileId.toUpper()));
        else if (how == QLatin1String("resumed")) {
            writer->pauseTask(fileId);
            writer->resumeTask(fileId);
        }
    }
    const Answer answer = writeBlock(fileId, 0, content.left(blockSize));
    QCOMPARE(answer.calls, 1);
    QCOMPARE(answer.result, result);
    QCOMPARE(answer.record.fileId, fileId);
}

void tst_FileWriteController::cancelAnswersQueuedWrites()
{
    // Block tasks once waited for ever on writes posted before a cancel.
    const QByteArray content = patternBytes(3 * blockSize);
    const NearFileInfo info = download(QStringLiteral("cancel.bin"), content);
    const QString path = addDownload(info);
    QTRY_VERIFY(QFile::exists(configPathOf(info)));
    QList<int> results;
    {
        WorkerGate gate(testing::writerThread(*writer));
        for (int i = 0; i < 3; ++i) {
            writer->writeFileBlock(info.fileId, qint64(i) * blockSize, content.mid(i * blockSize, blockSize),
                                   [&results](TransferFileResult result, const NearFileInfo &) { results.append(result); });
        }
        QVERIFY(writer->cancelTask(info.fileId));
    }
    QTRY_COMPARE(results.size(), 3);
    QCOMPARE(results, (QList<int>{FileCancelled, FileCancelled, FileCancelled}));
    QTRY_VERIFY(!QFile::exists(path));
    QTRY_VERIFY(!QFile::exists(configPathOf(info)));
    QVERIFY(!writer->findFileInfoByFileId(info.fileId, nullptr));
}

void tst_FileWriteController::recordFate_data()
{
    // How the download ends, and when: after its record's write ran, with the worker busy (the
    // record's write queued ahead of the blocks), or within the delay the main thread's records
    // wait.
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("when");
    QTest::addColumn<bool>("kept");
    for (const char *when : {"after its write", "worker busy", "within the delay"}) {
        QTest::addRow("finished, %s", when) << "finished" << when << false;
        QTest::addRow("digest mismatch, %s", when) << "mismatch" << when << true;
        QTest::addRow("block outside the file, %s", when) << "outside" << when << true;
        QTest::addRow("paused by the host, %s", when) << "paused" << when << true;
        QTest::addRow("released after one block, %s", when) << "released" << when << true;
        QTest::addRow("connection ended, %s", when) << "ended" << when << true;
    }
    QTest::newRow("no block came in time") << "timeout" << "after its write" << true;
}

void tst_FileWriteController::recordFate()
{
    QFETCH(QString, how);
    QFETCH(QString, when);
    QFETCH(bool, kept);
    const bool held = when == QLatin1String("within the delay");
    // A kept record held for the delay lands by itself soon after; a finished one never does.
    RecordJobs::instance()->setDelayMs(held ? (kept ? 20 : 60000) : 0);
    const QByteArray content = patternBytes(2 * blockSize + 100);
    NearFileInfo info = download(QStringLiteral("fate.bin"), content);
    if (how == QLatin1String("mismatch"))
        info.fileMD5 = md5Hex("something else");
    const QString record = configPathOf(info);
    const std::shared_ptr<NearfieldThread> worker = testing::writerThread(*writer);
    const int removalsPending = PendingRemovals::instance()->pendingCount();
    const int writesBefore = RecordJobs::instance()->writtenCount();
    QSignalSpy timeouts(writer.get(), &FileWriteController::writeBlockTimeout);
    if (how == QLatin1String("timeout"))
        writer->setBlockTimeoutMs(40);
    auto gate = when == QLatin1String("worker busy") ? std::make_unique<WorkerGate>(worker) : nullptr;
    const QString partial = addDownload(info);
    QVERIFY(!partial.isEmpty());
    if (when == QLatin1String("after its write"))
        QTRY_VERIFY(QFileInfo::exists(record));
    // Each block's answer, and whether the record was on disk when it came.
    QList<int> results;
    QList<bool> recordThere;
    const auto post = [&](qint64 offset, const QByteArray &bytes) {
        writer->writeFileBlock(info.fileId, offset, bytes, [&](TransferFileResult result, const NearFileInfo &) {
            results.append(result);
            recordThere.append(QFileInfo::exists(record));
        });
    };
    int expected = 0;
    if (how == QLatin1String("finished") || how == QLatin1String("mismatch")) {
        for (qint64 at = 0; at < content.size(); at += blockSize, ++expected)
            post(at, content.mid(int(at), blockSize));
    } else if (how == QLatin1String("outside")) {
        post(info.fileLength, QByteArray(10, 'x'));
        ++expected;
    } else if (how == QLatin1String("paused")) {
        writer->pauseTask(info.fileId);
    } else if (how == QLatin1String("released")) {
        post(0, content.left(blockSize));
        ++expected;
    }
    if (gate)
        gate->open();
    QTRY_COMPARE(results.size(), expected);
    if (how == QLatin1String("released"))
        QVERIFY(writer->releaseTask(info.fileId));
    else if (how == QLatin1String("ended"))
        writer->unInit();
    else if (how == QLatin1String("timeout"))
        QTRY_COMPARE(timeouts.size(), 1);
    if (worker && !worker->isStopped())
        QVERIFY(drainWorker(worker));

    if (!kept) {
        QCOMPARE(results.last(), int(FileSuccess));
        // Gone on the writer's worker before the last answer: no removal posted after it.
        QCOMPARE(recordThere.last(), false);
        QVERIFY(!QFileInfo::exists(record));
        QCOMPARE(PendingRemovals::instance()->pendingCount(), removalsPending);
        // Held for the delay, the record of a download finished meanwhile is never written.
        QCOMPARE(RecordJobs::instance()->writtenCount() - writesBefore, held ? 0 : 1);
        return;
    }
    // What a continue needs: the record, read back as a restarted host reads it, and its file.
    QTRY_VERIFY(QFileInfo::exists(record));
    ContinueConfigFile config(record);
    QVERIFY(config.init(false, QIODevice::ReadOnly));
    QCOMPARE(config.parse(), int(FileSuccess));
    NearFileInfo read;
    QVERIFY(config.getFileInfo(&read));
    QCOMPARE(read.fileId, info.fileId);
    QCOMPARE(read.ownerId, info.ownerId);
    QCOMPARE(read.fileLength, info.fileLength);
    QCOMPARE(read.filePath, partial);
    QVERIFY(QFileInfo::exists(partial));
    if (how == QLatin1String("mismatch"))
        return;
    // A writer of the same directory after a restart takes the download up from the record.
    writer->unInit();
    writer.reset();
    auto restarted = makeDeleteLaterShared(new FileWriteController());
    restarted->init(pool, dir->filePath(QStringLiteral("downloads")));
    writer = restarted;
    read.fileOffset = QFileInfo(partial).size();
    QCOMPARE(addDownload(read, QString(), true), partial);
    const Answer last = writeFrom(read, content, read.fileOffset);
    QCOMPARE(last.result, int(FileSuccess));
    QCOMPARE(readAll(last.record.filePath), content);
    QTRY_VERIFY(!QFileInfo::exists(record));
}

void tst_FileWriteController::writtenBlockLetGoAtOnce()
{
    // A written block's buffer was held until the worker had run every job posted with it, so
    // the receiver's kept payload buffers ran out and each further block got fresh pages.
    const QByteArray content = patternBytes(2 * blockSize);
    const NearFileInfo info = download(QStringLiteral("letgo.bin"), content);
    addDownload(info);
    QTRY_VERIFY(QFile::exists(configPathOf(info)));
    QByteArray block(content.constData(), blockSize);
    QList<bool> heldElsewhere;
    WorkerGate first(testing::writerThread(*writer));
    writer->writeFileBlock(info.fileId, 0, block, [&](TransferFileResult result, const NearFileInfo &) {
        QCOMPARE(result, FileSuccess);
        heldElsewhere.append(!block.isDetached());
    });
    // Queued behind the write, so the worker is still on the jobs taken with it.
    WorkerGate second(testing::writerThread(*writer));
    first.open();
    QTRY_COMPARE(heldElsewhere.size(), 1);
    QCOMPARE(heldElsewhere.first(), false);
    second.open();
}

void tst_FileWriteController::blocksQueuedBehindAFailureFail()
{
    // A block queued behind a failed one was once written and acknowledged into a deleted file.
    const QByteArray content = patternBytes(3000);
    const NearFileInfo info = download(QStringLiteral("hole.bin"), content);
    const QString path = addDownload(info);
    QList<int> results;
    {
        WorkerGate gate(testing::writerThread(*writer));
        const auto record = [&results](TransferFileResult result, const NearFileInfo &) { results.append(result); };
        writer->writeFileBlock(info.fileId, 0, content.left(1000), record);
        writer->writeFileBlock(info.fileId, 2500, content.mid(1000, 1000), record);
        writer->writeFileBlock(info.fileId, 1000, content.mid(1000, 1000), record);
    }
    QTRY_COMPARE(results.size(), 3);
    QCOMPARE(results, (QList<int>{FileSuccess, FileBlockOutside, FileWriteFailed}));
    // What came before the failure stays for a continue, nothing of what followed it.
    QTRY_COMPARE(readAll(path), content.left(1000));
    QVERIFY(QFile::exists(configPathOf(info)));
}

void tst_FileWriteController::ackAfterWriteWhenBacklogged()
{
    const QByteArray content = patternBytes(6 * 1000);
    const NearFileInfo info = download(QStringLiteral("slow.bin"), content);
    QVERIFY(!addDownload(info).isEmpty());
    int answered = 0;
    {
        WorkerGate gate(testing::writerThread(*writer));
        for (int i = 0; i < 5; ++i) {
            writer->writeFileBlock(info.fileId, i * 1000, content.mid(i * 1000, 1000),
                                   [&answered](TransferFileResult, const NearFileInfo &) { ++answered; });
            QCOMPARE(writer->needsAckAfterWrite(info.fileId), i + 1 > FileWriteController::maxQueuedBeforeAck);
        }
        QCOMPARE(writer->queuedBlockCount(info.fileId), 5);
    }
    QTRY_COMPARE(answered, 5);
    QCOMPARE(writer->queuedBlockCount(info.fileId), 0);
    QVERIFY(!writer->needsAckAfterWrite(info.fileId));
}

void tst_FileWriteController::diskBacklogPausesInsteadOfFailing()
{
    // A peer that sends blocks faster than the disk takes them used to fail its download at the
    // 65th waiting block; now the writer asks for the connection not to be read, once, and for
    // it to be read again once it is down to half, and writes every block.
    const int blocks = FileWriteController::maxPendingBlocks + 10;
    const QByteArray content = patternBytes(blocks * 100);
    const NearFileInfo info = download(QStringLiteral("flood.bin"), content);
    const QString path = addDownload(info);
    QSignalSpy backlog(writer.get(), &FileWriteController::diskBacklog);
    QList<int> results;
    QList<int> pendingAtResume;
    QObject::connect(writer.get(), &FileWriteController::diskBacklog, writer.get(), [&](bool behind) {
        if (!behind)
            pendingAtResume.append(writer->pendingBlockCount());
    });
    {
        WorkerGate gate(testing::writerThread(*writer));
        for (int i = 0; i < blocks; ++i) {
            writer->writeFileBlock(info.fileId, i * 100, content.mid(i * 100, 100),
                                   [&results](TransferFileResult result, const NearFileInfo &) { results.append(result); });
            QCOMPARE(writer->isDiskBacklogged(), i + 1 > FileWriteController::maxPendingBlocks);
        }
        QCOMPARE(writer->pendingBlockCount(), blocks);
        QCOMPARE(backlog.count(), 1);
        QCOMPARE(backlog.at(0).at(0).toBool(), true);
    }
    QTRY_COMPARE(results.size(), blocks);
    QCOMPARE(results.count(int(FileSuccess)), blocks);
    QCOMPARE(backlog.count(), 2);
    QCOMPARE(backlog.at(1).at(0).toBool(), false);
    QCOMPARE(pendingAtResume, QList<int>{FileWriteController::maxPendingBlocks / 2});
    QVERIFY(!writer->isDiskBacklogged());
    // Complete, under the name its partial one stood for.
    QTRY_COMPARE(readAll(writer->getWriteDir() + QStringLiteral("/flood.bin")), content);
    QVERIFY(!QFile::exists(path));
}

void tst_FileWriteController::watchdogSparesBlocksWaitingForTheDisk()
{
    // While blocks wait for our own disk the connection may not be read: no block arriving then
    // is not the peer's fault. Once they are written the watchdog bites again.
    writer->setBlockTimeoutMs(50);
    QSignalSpy timeouts(writer.get(), &FileWriteController::writeBlockTimeout);
    const QByteArray content = patternBytes(2000);
    const NearFileInfo info = download(QStringLiteral("patient.bin"), content);
    QVERIFY(!addDownload(info).isEmpty());
    {
        WorkerGate gate(testing::writerThread(*writer));
        writer->writeFileBlock(info.fileId, 0, content.left(1000), {});
        QTest::qWait(250);
        QCOMPARE(timeouts.count(), 0);
    }
    QTRY_COMPARE(timeouts.count(), 1);
}

void tst_FileWriteController::watchdogPerDownload()
{
    // One timer served the connection and every block restarted it: a block now and then for
    // one download kept all the others open.
    writer->setBlockTimeoutMs(200);
    QSignalSpy timeouts(writer.get(), &FileWriteController::writeBlockTimeout);
    const QByteArray content = patternBytes(40 * 1000);
    const NearFileInfo kept = download(QStringLiteral("kept.bin"), content, 0);
    const NearFileInfo idle = download(QStringLiteral("idle.bin"), content, 0);
    const QString idlePath = addDownload(idle);
    QVERIFY(!addDownload(kept).isEmpty());
    QVERIFY(!idlePath.isEmpty());
    QVERIFY(writer->hasWatchdog());
    // The idle one had no block at all: the wait for the first is bounded too.
    qint64 at = 0;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 1200) {
        QCOMPARE(writeBlock(kept.fileId, at, content.mid(int(at), 1000)).result, int(FileSuccess));
        at += 1000;
        QTest::qWait(40);
    }
    QCOMPARE(timeouts.count(), 1);
    QCOMPARE(timeouts.at(0).at(0).toString(), idle.fileId);
    QCOMPARE(timeouts.at(0).at(1).toBool(), false);
    // Ended here, with what a continue needs kept.
    QVERIFY(!writer->findFileInfoByFileId(idle.fileId, nullptr));
    QVERIFY(QFile::exists(idlePath));
    QTRY_VERIFY(QFile::exists(configPathOf(idle)));
    QVERIFY(writer->findFileInfoByFileId(kept.fileId, nullptr));
    // Left alone, the other one ends as well, and the watchdog with it.
    QTRY_COMPARE(timeouts.count(), 2);
    QCOMPARE(timeouts.at(1).at(0).toString(), kept.fileId);
    QVERIFY(!writer->hasWatchdog());
}

void tst_FileWriteController::watchdogWaitsForPendingInput()
{
    // Input of the connection not yet handled may hold the blocks waited for: the time does
    // not run while there is some, or while our own reading is held back.
    writer->setBlockTimeoutMs(100);
    bool waiting = true;
    writer->setInputWaiting([&waiting] { return waiting; });
    QSignalSpy timeouts(writer.get(), &FileWriteController::writeBlockTimeout);
    const NearFileInfo info = download(QStringLiteral("pending.bin"), patternBytes(2000), 0);
    QVERIFY(!addDownload(info).isEmpty());
    QTest::qWait(300);
    QCOMPARE(timeouts.count(), 0);
    // But a peer that keeps the connection busy with other input holds no place for ever.
    QTRY_COMPARE(timeouts.count(), 1);
}

void tst_FileWriteController::stallOfOurOwnCostsNothing()
{
    // A receiver stopped longer than the deadline failed the moment it ran again, before it
    // read the blocks that waited for it.
    writer->setBlockTimeoutMs(200);
    QSignalSpy timeouts(writer.get(), &FileWriteController::writeBlockTimeout);
    const QByteArray content = patternBytes(2000);
    const NearFileInfo info = download(QStringLiteral("stall.bin"), content, 0);
    QVERIFY(!addDownload(info).isEmpty());
    QCOMPARE(writeBlock(info.fileId, 0, content.left(1000)).result, int(FileSuccess));
    QThread::msleep(800);
    QTest::qWait(60);
    QCOMPARE(timeouts.count(), 0);
    const Answer last = writeBlock(info.fileId, 1000, content.mid(1000));
    QCOMPARE(last.result, int(FileSuccess));
    QCOMPARE(readAll(last.record.filePath), content);
    QCOMPARE(timeouts.count(), 0);
}

void tst_FileWriteController::hostPauseKeepsThePlace()
{
    writer->setBlockTimeoutMs(30);
    writer->setPausedBoundsMs(30, 60);
    QSignalSpy timeouts(writer.get(), &FileWriteController::writeBlockTimeout);
    const QByteArray content = patternBytes(2000);
    const NearFileInfo info = download(QStringLiteral("held.bin"), content, 0);
    QVERIFY(!addDownload(info).isEmpty());
    writer->pauseTask(info.fileId);
    QVERIFY(!writer->hasWatchdog());
    QTest::qWait(300);
    QCOMPARE(timeouts.count(), 0);
    QVERIFY(!writer->isParked(info.fileId));
    QVERIFY(writer->resumeTask(info.fileId));
    writer->setBlockTimeoutMs(FileWriteController::defaultBlockTimeoutMs);
    QCOMPARE(writeFrom(info, content).result, int(FileSuccess));
}

void tst_FileWriteController::senderPauseGivesBackThePlace()
{
    // Downloads their sender paused held their places, and so every other peer's, for ever.
    const auto budget = std::make_shared<DownloadBudget>(1, 1);
    writer->setDownloadBudget(budget, QStringLiteral("192.0.2.1"));
    writer->setPausedBoundsMs(100, 60000);
    const QByteArray content = patternBytes(3 * 1000, 3);
    const NearFileInfo paused = download(QStringLiteral("paused.bin"), content, 0);
    const QString path = addDownload(paused);
    QVERIFY(!path.isEmpty());
    QCOMPARE(writeBlock(paused.fileId, 0, content.left(1000)).result, int(FileSuccess));
    const NearFileInfo other = download(QStringLiteral("other.bin"), "other");
    QVERIFY(addDownload(other).isEmpty());

    writer->pauseTask(paused.fileId, true);
    QTRY_VERIFY(writer->isParked(paused.fileId));
    QCOMPARE(budget->inUse(), 0);
    QVERIFY(writer->dropsBlocksOf(paused.fileId));
    QVERIFY(!addDownload(other).isEmpty());
    // Its place is taken: the resume is refused and it stays paused.
    QVERIFY(!writer->resumeTask(paused.fileId));
    QVERIFY(writer->isParked(paused.fileId));
    QVERIFY(writer->removeTask(other.fileId));

    // Reopened as a continued download: the digest takes in what is on disk.
    QVERIFY(writer->resumeTask(paused.fileId));
    QVERIFY(!writer->isParked(paused.fileId));
    QCOMPARE(budget->inUse(), 1);
    const Answer last = writeFrom(paused, content, 1000);
    QCOMPARE(last.result, int(FileSuccess));
    QCOMPARE(readAll(last.record.filePath), content);
    QTRY_VERIFY(!QFile::exists(configPathOf(paused)));
}

void tst_FileWriteController::senderPauseFailsPastTheBound()
{
    writer->setPausedBoundsMs(50, 300);
    QSignalSpy timeouts(writer.get(), &FileWriteController::writeBlockTimeout);
    const QByteArray content = patternBytes(2000);
    const NearFileInfo info = download(QStringLiteral("forgotten.bin"), content, 0);
    const QString path = addDownload(info);
    QCOMPARE(writeBlock(info.fileId, 0, content.left(1000)).result, int(FileSuccess));
    writer->pauseTask(info.fileId, true);
    QTRY_COMPARE(timeouts.count(), 1);
    QCOMPARE(timeouts.at(0).at(0).toString(), info.fileId);
    QCOMPARE(timeouts.at(0).at(1).toBool(), true);
    QVERIFY(!writer->findFileInfoByFileId(info.fileId, nullptr));
    QCOMPARE(readAll(path), content.left(1000));
    QVERIFY(QFile::exists(configPathOf(info)));
    QVERIFY(!writer->hasWatchdog());
    // A cancel of a download that gave back its place still deletes what it left.
    const NearFileInfo cancelled = download(QStringLiteral("cancelled.bin"), content, 0);
    const QString cancelledPath = addDownload(cancelled);
    writer->pauseTask(cancelled.fileId, true);
    QTRY_VERIFY(writer->isParked(cancelled.fileId));
    QVERIFY(writer->cancelTask(cancelled.fileId));
    QTRY_VERIFY(!QFile::exists(cancelledPath));
    QTRY_VERIFY(!QFile::exists(configPathOf(cancelled)));
}

void tst_FileWriteController::placesSharedByAddress()
{
    // One address takes its share of the process's places; another still finds one.
    const auto budget = std::make_shared<DownloadBudget>(10, 2);
    writer->setDownloadBudget(budget, QStringLiteral("192.0.2.1"));
    auto second = makeDeleteLaterShared(new FileWriteController());
    second->init(pool, dir->filePath(QStringLiteral("second")));
    second->setDownloadBudget(budget, QStringLiteral("192.0.2.1"));
    auto other = makeDeleteLaterShared(new FileWriteController());
    other->init(pool, dir->filePath(QStringLiteral("other")));
    other->setDownloadBudget(budget, QStringLiteral("198.51.100.9"));
    QVERIFY(!addDownload(download(QStringLiteral("a1.bin"), "a")).isEmpty());
    QVERIFY(!second->addDownloadFile(download(QStringLiteral("a2.bin"), "a"), QString(), false).isEmpty());
    QVERIFY(second->addDownloadFile(download(QStringLiteral("a3.bin"), "a"), QString(), false).isEmpty());
    QVERIFY(!other->addDownloadFile(download(QStringLiteral("b1.bin"), "b"), QString(), false).isEmpty());
    QCOMPARE(budget->inUse(), 3);
    // A connection that ends gives its places back.
    second->unInit();
    second.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(budget->inUseBy(QStringLiteral("192.0.2.1")), 1);
    QVERIFY(!addDownload(download(QStringLiteral("a4.bin"), "a")).isEmpty());
    other->unInit();
}

void tst_FileWriteController::announcedLengthsReserved_data()
{
    QTest::addColumn<qint64>("length");
    QTest::addColumn<int>("accepted");
    // 32 MiB free: what the open downloads still need is not free for the next.
    QTest::newRow("31 MiB each") << qint64(31) * 1024 * 1024 << 1;
    QTest::newRow("16 MiB each") << qint64(16) * 1024 * 1024 << 2;
    QTest::newRow("4 MiB each") << qint64(4) * 1024 * 1024 << 8;
}

void tst_FileWriteController::announcedLengthsReserved()
{
    // Eight requests of 31 MiB were all accepted on 32 MiB free.
    QFETCH(qint64, length);
    QFETCH(int, accepted);
    const qint64 free = qint64(32) * 1024 * 1024;
    qint64 written = 0;
    writer->setFreeSpaceQuery([&written, free](const QString &) { return free - written; });
    QStringList ids;
    for (int i = 0; i < 8; ++i) {
        NearFileInfo info = download(QStringLiteral("big%1.bin").arg(i), "x", 0);
        info.fileMD5.clear();
        info.fileLength = length;
        if (!addDownload(info).isEmpty())
            ids.append(info.fileId);
    }
    QCOMPARE(ids.size(), accepted);
    // Written bytes leave the free space and the reservation alike.
    NearFileInfo first;
    QVERIFY(writer->findFileInfoByFileId(ids.first(), &first));
    QCOMPARE(writeBlock(first.fileId, 0, patternBytes(1000)).result, int(FileSuccess));
    written = 1000;
    NearFileInfo more = download(QStringLiteral("more.bin"), "x", 0);
    more.fileMD5.clear();
    more.fileLength = free - written - accepted * length + 1000;
    QVERIFY(!addDownload(more).isEmpty());
    QVERIFY(writer->removeTask(more.fileId));
    more.fileLength += 1;
    QVERIFY(addDownload(more).isEmpty());
    // A download that ends gives back what it reserved.
    QVERIFY(writer->cancelTask(first.fileId));
    QVERIFY(!addDownload(more).isEmpty());
}

void tst_FileWriteController::watchdogEndsLastDownloadInsideTick()
{
    // The last download ending inside the watchdog's own time-out once deleted it mid-call.
    writer->setBlockTimeoutMs(20);
    const NearFileInfo timedOut = download(QStringLiteral("dog1.bin"), patternBytes(2000));
    const NearFileInfo last = download(QStringLiteral("dog2.bin"), patternBytes(2000));
    QVERIFY(!addDownload(timedOut).isEmpty());
    QVERIFY(!addDownload(last).isEmpty());
    bool cancelled = false;
    connect(writer.get(), &FileWriteController::writeBlockTimeout, this,
            [&] { cancelled = cancelled || writer->cancelTask(last.fileId); });
    QTRY_VERIFY(cancelled);
    QVERIFY(!writer->hasWatchdog());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void tst_FileWriteController::lookups()
{
    NearFileInfo first = download(QStringLiteral("one.txt"), "1");
    first.ownerId = QStringLiteral("OwnerX");
    QVERIFY(!addDownload(first).isEmpty());
    NearFileInfo out;
    QVERIFY(writer->findFileInfoByFileId(first.fileId, &out));
    QCOMPARE(out.ownerId, first.ownerId);
    QVERIFY(!writer->findFileInfoByFileId(first.fileId.toUpper(), &out));
    QVERIFY(writer->findFileInfoByOwnerId(QStringLiteral("ownerx"), &out));
    QCOMPARE(out.fileId, first.fileId);
    // Registering again keeps the download and answers its path.
    const QString again = addDownload(first);
    QCOMPARE(again, out.filePath);
    QCOMPARE(QDir(writer->getWriteDir()).entryList(QDir::Files | QDir::Hidden).size(), 1);
    QVERIFY(writer->removeTask(first.fileId.toUpper()));
    QVERIFY(QFile::exists(again));
    QVERIFY(!writer->findFileInfoByOwnerId(QStringLiteral("ownerx"), &out));
}

void tst_FileWriteController::threadStopsOnUnInit()
{
    const int before = settledThreadCount();
    for (int i = 0; i < 20; ++i) {
        auto other = makeDeleteLaterShared(new FileWriteController());
        other->init(pool, dir->filePath(QStringLiteral("more")));
        other->unInit();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTRY_VERIFY(processThreadCount() <= before);
}

QTEST_GUILESS_MAIN(tst_FileWriteController)
#include "tst_filewritecontroller.moc"
