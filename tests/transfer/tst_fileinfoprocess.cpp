#include "nearfield/core/DeleteLater_p.h"
#include "nearfield/core/NearDataCacheManager_p.h"
#include "nearfield/core/NearfieldEnums.h"
#include "nearfield/core/NearfieldFormats_p.h"
#include "nearfield/core/NearfieldThread_p.h"
#include "nearfield/core/TransferSizes_p.h"
#include "nearfield/transfer/ContinueConfigFile.h"
#include "nearfield/transfer/FileInfoProcess.h"
#include "nearfield/transfer/VersionMd5Caler.h"

#include "LogCapture.h"
#include "NearFileInfoCompare.h"
#include "WorkerGate.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace Nearfield;

namespace {

struct Md5Answer
{
    QString md5;
    qint64 length = -1;
    int result = -1;
    int order = 0;
};

QString writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return QString();
    return path;
}

} // namespace

class tst_FileInfoProcess : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        worker = NearfieldThread::create();
        QVERIFY(worker);
        process = makeDeleteLaterShared(new FileInfoProcess(worker));
    }
    void cleanup()
    {
        process.reset();
        worker->stop();
        worker->waitForEnd();
        worker.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void digest_data();
    void digest();
    void sameRequestsJoinOneJob();
    void longDigestLetsOtherJobsRun();
    void unreadableSourceAnswersFailure_data();
    void unreadableSourceAnswersFailure();
    void noWorkerAnswersFailure();
    void resumeFileRead();
    void resumeFileReadsJoin();
    void missingResumeFileRefused();
    void destroyedProcessAnswersNothing();
    void digestWorkersForMachine_data();
    void digestWorkersForMachine();
    void digestWorkersBounded();
    void manyDigestsAtOnce_data();
    void manyDigestsAtOnce();
    void digestsSpreadOverWorkers();

private:

    QTemporaryDir dir;
    std::shared_ptr<NearfieldThread> worker;
    std::shared_ptr<FileInfoProcess> process;
};

void tst_FileInfoProcess::digest_data()
{
    QTest::addColumn<int>("checkType");
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("partial");
    QTest::newRow("empty, partial") << 1 << 0 << false;
    QTest::newRow("empty, whole") << 0 << 0 << false;
    QTest::newRow("1024001, partial") << 1 << 1024001 << true;
    QTest::newRow("1024001, whole") << 0 << 1024001 << false;
}

void tst_FileInfoProcess::digest()
{
    QFETCH(int, checkType);
    QFETCH(int, size);
    QFETCH(bool, partial);
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(i * 7 + i / 1000);
    const QString path = writeFile(dir.filePath(QStringLiteral("d%1_%2").arg(checkType).arg(size)), bytes);
    QVERIFY(!path.isEmpty());
    const int part = int(Sizes::PartialDigestPartBytes);
    const QByteArray hashed = partial ? bytes.left(part) + bytes.right(part) : bytes;
    const QString expected = QString::fromLatin1(QCryptographicHash::hash(hashed, QCryptographicHash::Md5).toHex());

    Md5Answer answer;
    int calls = 0;
    QVERIFY(process->calculateFileMd5(path, checkType, [&](const QString &md5, qint64 length, TransferFileResult result) {
        answer = {md5, length, int(result), ++calls};
    }));
    QCOMPARE(calls, 0);
    QTRY_COMPARE(calls, 1);
    QCOMPARE(answer.result, int(FileSuccess));
    QCOMPARE(answer.md5, expected);
    QCOMPARE(answer.length, qint64(size));
    QCOMPARE(process->pendingCount(), 0);
}

void tst_FileInfoProcess::sameRequestsJoinOneJob()
{
    const QString path = writeFile(dir.filePath(QStringLiteral("join.bin")), QByteArray(2000000, 'j'));
    QVERIFY(!path.isEmpty());
    // Holds the worker so that every request arrives while the first job waits.
    WorkerGate gate(worker);

    QList<QPair<int, QString>> answers;
    auto record = [&answers](int who) {
        return [&answers, who](const QString &md5, qint64, TransferFileResult) { answers.append({who, md5}); };
    };
    QVERIFY(process->calculateFileMd5(path, 1, record(1)));
    QVERIFY(process->calculateFileMd5(path, 1, record(2)));
    QCOMPARE(process->pendingCount(), 1);
    QVERIFY(process->calculateFileMd5(path, 0, record(3)));
    QCOMPARE(process->pendingCount(), 2);
    gate.open();
    QTRY_COMPARE(answers.size(), 3);
    QCOMPARE(answers[0].first, 1);
    QCOMPARE(answers[1].first, 2);
    QCOMPARE(answers[1].second, answers[0].second);
    QCOMPARE(answers[2].first, 3);
    QVERIFY(answers[2].second != answers[0].second);
}

void tst_FileInfoProcess::longDigestLetsOtherJobsRun()
{
    // A whole-file digest gives up the worker between steps: a resume-file read asked for
    // meanwhile is answered before the digest is finished.
    testing::setWholeDigestStep(1000, 2500);
    QByteArray bytes(10000, Qt::Uninitialized);
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 31 + 7);
    const QString path = writeFile(dir.filePath(QStringLiteral("long.bin")), bytes);
    const QString config = writeFile(dir.filePath(QStringLiteral("long.config")), QByteArray(16, 'c'));
    QStringList order;
    QString md5;
    QVERIFY(process->calculateFileMd5(path, 0, [&](const QString &digest, qint64, TransferFileResult result) {
        QCOMPARE(result, FileSuccess);
        md5 = digest;
        order.append(QStringLiteral("digest"));
    }));
    QVERIFY(process->getConfigFile(config, [&](const NearFileInfo &, TransferFileResult) { order.append(QStringLiteral("config")); }));
    QTRY_COMPARE(order.size(), 2);
    testing::setWholeDigestStep(0, 0);
    QCOMPARE(order, (QStringList{QStringLiteral("config"), QStringLiteral("digest")}));
    QCOMPARE(md5, QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex()));
}

void tst_FileInfoProcess::unreadableSourceAnswersFailure_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("missing") << QStringLiteral("missing");
    QTest::newRow("directory") << QStringLiteral("directory");
    QTest::newRow("unreadable") << QStringLiteral("unreadable");
    // Opening a named pipe for reading would block the worker until a writer comes.
    QTest::newRow("named pipe") << QStringLiteral("fifo");
}

void tst_FileInfoProcess::unreadableSourceAnswersFailure()
{
    // A send once waited at "MD5 running" for ever: the digest never called back.
    QFETCH(QString, kind);
    QString path = dir.filePath(QStringLiteral("src-") + kind);
    if (kind == QLatin1String("directory")) {
        QVERIFY(QDir().mkpath(path));
    } else if (kind == QLatin1String("unreadable")) {
        if (::geteuid() == 0)
            QSKIP("root reads every file");
        QVERIFY(!writeFile(path, "secret").isEmpty());
        QVERIFY(QFile::setPermissions(path, QFileDevice::WriteOwner));
    } else if (kind == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    }
    for (const int checkType : {0, 1}) {
        int calls = 0;
        Md5Answer answer;
        QVERIFY(process->calculateFileMd5(path, checkType, [&](const QString &md5, qint64 length, TransferFileResult result) {
            answer = {md5, length, int(result), ++calls};
        }));
        QCOMPARE(calls, 0);
        QTRY_COMPARE(calls, 1);
        QCOMPARE(answer.result, int(FileMissing));
        QVERIFY(answer.md5.isEmpty());
    }
    QCOMPARE(process->pendingCount(), 0);
}

void tst_FileInfoProcess::noWorkerAnswersFailure()
{
    auto orphan = makeDeleteLaterShared(new FileInfoProcess(nullptr));
    const QString path = writeFile(dir.filePath(QStringLiteral("orphan.bin")), "x");
    int result = -1;
    QVERIFY(orphan->calculateFileMd5(path, 1, [&](const QString &, qint64, TransferFileResult r) { result = r; }));
    QTRY_COMPARE(result, int(FileComponentMissing));
}

void tst_FileInfoProcess::resumeFileRead()
{
    NearDataCacheManager::instance()->setData({{QStringLiteral("ResumeFileKey"), QStringLiteral("0123456789abcdef0123456789ABCDEF")}});
    NearFileInfo record;
    record.taskId = 99;
    record.ownerId = QStringLiteral("owner");
    record.fileId = QStringLiteral("fid");
    record.filePath = QStringLiteral("/x/y.bin");
    record.fileLength = 12345;
    record.checkType = 0;
    record.associateDatas.insert(QStringLiteral("k"), QStringLiteral("v"));
    const QString configDir = dir.filePath(QStringLiteral("cfg"));
    QVERIFY(ContinueConfigFile::postWrite(worker, configDir, QStringLiteral("send"), record));
    const QString path = getContinueConfigPath(configDir, record.ownerId, QStringLiteral("send"));
    QTRY_VERIFY(QFile::exists(path));

    NearFileInfo read;
    int result = -1;
    QVERIFY(process->getConfigFile(path, [&](const NearFileInfo &info, TransferFileResult r) {
        read = info;
        result = r;
    }));
    QTRY_COMPARE(result, int(FileSuccess));
    compareFileRecords(read, record);

    const QString garbage = writeFile(dir.filePath(QStringLiteral("garbage.config")), QByteArray(32, 'g'));
    result = -1;
    QVERIFY(process->getConfigFile(garbage, [&](const NearFileInfo &, TransferFileResult r) { result = r; }));
    QTRY_COMPARE(result, int(FileConfigDecryptFailed));
    NearDataCacheManager::instance()->setData({});
}

void tst_FileInfoProcess::resumeFileReadsJoin()
{
    const QString path = writeFile(dir.filePath(QStringLiteral("join.config")), QByteArray(16, 'q'));
    WorkerGate gate(worker);
    QList<int> order;
    QVERIFY(process->getConfigFile(path, [&](const NearFileInfo &, TransferFileResult) { order.append(1); }));
    QVERIFY(process->getConfigFile(path, [&](const NearFileInfo &, TransferFileResult) { order.append(2); }));
    QCOMPARE(process->pendingCount(), 1);
    gate.open();
    QTRY_COMPARE(order, (QList<int>{1, 2}));
}

void tst_FileInfoProcess::missingResumeFileRefused()
{
    LogCapture log;
    const QString path = dir.filePath(QStringLiteral("none.config"));
    bool called = false;
    QVERIFY(!process->getConfigFile(path, [&](const NearFileInfo &, TransferFileResult) { called = true; }));
    QCOMPARE(log.count(QStringLiteral("path is no exist, path=%1").arg(path)), 1);
    QTest::qWait(20);
    QVERIFY(!called);
}

void tst_FileInfoProcess::destroyedProcessAnswersNothing()
{
    const QString path = writeFile(dir.filePath(QStringLiteral("gone.bin")), QByteArray(3000, 'g'));
    WorkerGate gate(worker);
    bool called = false;
    QVERIFY(process->calculateFileMd5(path, 0, [&](const QString &, qint64, TransferFileResult) { called = true; }));
    process.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    gate.open();
    QVERIFY(drainWorker(worker));
    QTest::qWait(20);
    QVERIFY(!called);
}

void tst_FileInfoProcess::digestWorkersForMachine_data()
{
    QTest::addColumn<int>("hardwareThreads");
    QTest::addColumn<int>("workers");
    QTest::newRow("unknown") << 0 << 1;
    QTest::newRow("one core") << 1 << 1;
    QTest::newRow("two cores") << 2 << 1;
    QTest::newRow("three cores") << 3 << 2;
    QTest::newRow("five cores") << 5 << FileInfoProcess::maxDigestWorkers;
    QTest::newRow("many cores") << 64 << FileInfoProcess::maxDigestWorkers;
}

void tst_FileInfoProcess::digestWorkersForMachine()
{
    QFETCH(int, hardwareThreads);
    QFETCH(int, workers);
    QCOMPARE(FileInfoProcess::digestWorkersFor(unsigned(hardwareThreads)), workers);
}

void tst_FileInfoProcess::digestWorkersBounded()
{
    const auto workers = startWorkers(FileInfoProcess::maxDigestWorkers + 2);
    {
        auto bounded = makeDeleteLaterShared(new FileInfoProcess(worker, workers));
        QCOMPARE(bounded->digestWorkerCount(), FileInfoProcess::maxDigestWorkers);
        // The workers past the bound are never given a digest.
        std::vector<std::unique_ptr<WorkerGate>> gates;
        for (int i = 0; i < FileInfoProcess::maxDigestWorkers; ++i)
            gates.push_back(std::make_unique<WorkerGate>(workers[i]));
        int answers = 0;
        for (int i = 0; i < 12; ++i) {
            const QString path = writeFile(dir.filePath(QStringLiteral("bound%1").arg(i)), QByteArray(100 + i, 'b'));
            QVERIFY(bounded->calculateFileMd5(path, 1, [&](const QString &, qint64, TransferFileResult) { ++answers; }));
        }
        QVERIFY(drainWorker(workers[FileInfoProcess::maxDigestWorkers]));
        QVERIFY(drainWorker(workers[FileInfoProcess::maxDigestWorkers + 1]));
        QCoreApplication::processEvents();
        QCOMPARE(answers, 0);
        QCOMPARE(bounded->pendingCount(), 12);
        gates.clear();
        QTRY_COMPARE(answers, 12);
        QCOMPARE(bounded->pendingCount(), 0);
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    stopWorkers(workers);
}

void tst_FileInfoProcess::manyDigestsAtOnce_data()
{
    QTest::addColumn<int>("checkType");
    QTest::addColumn<int>("wholeStep");
    QTest::newRow("partial") << 1 << 0;
    QTest::newRow("whole") << 0 << 0;
    // Each file's digest in many steps: every step of a file must stay on its own worker.
    QTest::newRow("whole, in steps") << 0 << 4096;
}

void tst_FileInfoProcess::manyDigestsAtOnce()
{
    QFETCH(int, checkType);
    QFETCH(int, wholeStep);
    testing::setWholeDigestStep(wholeStep > 0 ? 1024 : 0, wholeStep);
    const auto workers = startWorkers(FileInfoProcess::maxDigestWorkers);
    auto spread = makeDeleteLaterShared(new FileInfoProcess(worker, workers));
    // A flood of files of different sizes and bytes, around the partial digest's edge.
    constexpr int files = 48;
    const int part = int(Sizes::PartialDigestPartBytes);
    QStringList paths;
    QStringList expected;
    for (int i = 0; i < files; ++i) {
        const int size = i % 3 == 0 ? 2 * part + 1 + i * 977 : 1000 + i * 4099;
        QByteArray bytes(size, Qt::Uninitialized);
        for (int k = 0; k < size; ++k)
            bytes[k] = char(k * (i + 3) + k / 251);
        const bool partial = checkType == 1 && size > 2 * part;
        const QByteArray hashed = partial ? bytes.left(part) + bytes.right(part) : bytes;
        expected.append(QString::fromLatin1(QCryptographicHash::hash(hashed, QCryptographicHash::Md5).toHex()));
        paths.append(writeFile(dir.filePath(QStringLiteral("many%1_%2").arg(checkType).arg(i)), bytes));
        QVERIFY(!paths.last().isEmpty());
    }
    QVector<QList<Md5Answer>> answers(files);
    for (int i = 0; i < files; ++i) {
        QVERIFY(spread->calculateFileMd5(paths[i], checkType, [&answers, i](const QString &md5, qint64 length, TransferFileResult result) {
            answers[i].append({md5, length, int(result), 0});
        }));
    }
    QCOMPARE(spread->pendingCount(), files);
    QTRY_COMPARE(spread->pendingCount(), 0);
    testing::setWholeDigestStep(0, 0);
    for (int i = 0; i < files; ++i) {
        QCOMPARE(answers[i].size(), 1);
        QCOMPARE(answers[i].first().result, int(FileSuccess));
        QCOMPARE(answers[i].first().md5, expected[i]);
        QCOMPARE(answers[i].first().length, QFileInfo(paths[i]).size());
    }
    spread.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    stopWorkers(workers);
}

void tst_FileInfoProcess::digestsSpreadOverWorkers()
{
    const auto workers = startWorkers(3);
    auto spread = makeDeleteLaterShared(new FileInfoProcess(worker, workers));
    QCOMPARE(spread->digestWorkerCount(), 3);
    // One worker held: the files that went to the others are answered meanwhile, and a
    // resume-file read does not wait behind the digests.
    WorkerGate gate(workers[0]);
    QStringList answered;
    for (int i = 0; i < 3; ++i) {
        const QString path = writeFile(dir.filePath(QStringLiteral("spread%1").arg(i)), QByteArray(5000, char('a' + i)));
        QVERIFY(spread->calculateFileMd5(path, 1, [&answered, i](const QString &, qint64, TransferFileResult result) {
            QCOMPARE(result, FileSuccess);
            answered.append(QStringLiteral("digest %1").arg(i));
        }));
    }
    const QString config = writeFile(dir.filePath(QStringLiteral("spread.config")), QByteArray(16, 'c'));
    QVERIFY(spread->getConfigFile(config, [&](const NearFileInfo &, TransferFileResult) { answered.append(QStringLiteral("config")); }));
    QTRY_COMPARE(answered.size(), 3);
    QVERIFY(answered.contains(QStringLiteral("config")));
    QVERIFY(!answered.contains(QStringLiteral("digest 0")));
    gate.open();
    QTRY_COMPARE(answered.size(), 4);
    QCOMPARE(answered.last(), QStringLiteral("digest 0"));
    spread.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    stopWorkers(workers);
}

QTEST_GUILESS_MAIN(tst_FileInfoProcess)
#include "tst_fileinfoprocess.moc"
