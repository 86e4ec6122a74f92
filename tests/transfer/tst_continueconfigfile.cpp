#include "nearfield/core/NearDataCacheManager_p.h"
#include "nearfield/core/NearfieldCodec_p.h"
#include "nearfield/core/NearfieldEnums.h"
#include "nearfield/core/NearfieldFormats_p.h"
#include "nearfield/core/NearfieldThread_p.h"
#include "nearfield/transfer/ContinueConfigFile.h"
#include "nearfield/transfer/PendingRemovals.h"
#include "nearfield/transfer/RecordJobs.h"

#include "LogCapture.h"
#include "NearFileInfoCompare.h"
#include "ResumeFileKey.h"
#include "WorkerGate.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>


using namespace Nearfield;

namespace {

const QString keyA = QStringLiteral("00112233445566778899aabbccddeeff");
const QString keyB = QStringLiteral("ffeeddccbbaa99887766554433221100");

NearFileInfo sampleRecord()
{
    NearFileInfo info;
    info.taskId = 0x3fffffffffffll;
    info.ownerId = QStringLiteral("owner-1");
    info.fileId = QStringLiteral("file-1");
    info.fileMD5 = QStringLiteral("d41d8cd98f00b204e9800998ecf8427e");
    info.filePath = QStringLiteral("/tmp/some dir/Ärger.bin");
    info.fileLength = 5000000000ll;
    info.fileOffset = 1024000;
    info.checkType = 0;
    return info;
}

int readBack(const QString &path, NearFileInfo *out)
{
    ContinueConfigFile config(path);
    if (!config.init(false, QIODevice::ReadOnly))
        return FileMissing;
    const int result = config.parse();
    config.getFileInfo(out);
    return result;
}

void writeRaw(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

QByteArray encrypt(const QByteArray &plain, const QString &key)
{
    QByteArray cipher;
    aesEcbEncrypt(plain.constData(), plain.size(), key, &cipher);
    return cipher;
}

} // namespace

class tst_ContinueConfigFile : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        QVERIFY(dir.isValid());
        setResumeFileKey(keyA);
        worker = NearfieldThread::create();
        QVERIFY(worker);
        // Written as soon as the worker is free, unless a case holds them itself.
        RecordJobs::instance()->setDelayMs(0);
    }
    void cleanup()
    {
        stopWorker(worker);
        setResumeFileKey(QString());
        RecordJobs::instance()->setDelayMs(RecordJobs::defaultDelayMs);
    }

    void roundTrip_data();
    void roundTrip();
    void shorterOverLonger();
    void sendAndReceiveAreDistinctFiles();
    void pathOfAnyDirectoryIsItsCleanedOne_data();
    void pathOfAnyDirectoryIsItsCleanedOne();
    void unreadable_data();
    void unreadable();
    void missingMembers_data();
    void missingMembers();
    void wrongKeyReadsAsNotDecryptable();
    void noKeyWritesNothing();
    void failedWriteKeepsPreviousRecord();
    void configDirIsPrivate();
    void existingConfigDirMadePrivate();
    void recordsNeverThroughLinks_data();
    void recordsNeverThroughLinks();
    void removeRunsAfterPendingWrite();
    void recordFate_data();
    void recordFate();
    void jobsWhileBusyGoAsOneBatch();
    void heldWritesOfTheMainThread();
    void removalOnTheWorkerThatFailsStaysPending();
    void closeWithoutOpenFileDeletesNothing();

private:
    // Posts the record's write to the worker and waits until the worker has run it.
    bool writeRecord(const QString &configDir, const QString &kind, const NearFileInfo &record)
    {
        return ContinueConfigFile::postWrite(worker, configDir, kind, record) && drainWorker(worker);
    }

    QTemporaryDir dir;
    std::shared_ptr<NearfieldThread> worker;
};

void tst_ContinueConfigFile::roundTrip_data()
{
    QTest::addColumn<NearFileInfo>("record");
    NearFileInfo plain = sampleRecord();
    QTest::newRow("no associated data") << plain;
    NearFileInfo two = plain;
    two.associateDatas.insert(QStringLiteral("event_data"), QStringLiteral("{\"a\":1}"));
    two.associateDatas.insert(QStringLiteral("target"), QStringLiteral("/home/u/x \"y\".txt"));
    QTest::newRow("two associated values") << two;
    NearFileInfo empty;
    empty.ownerId = QStringLiteral("-42");
    QTest::newRow("defaults") << empty;
}

void tst_ContinueConfigFile::roundTrip()
{
    QFETCH(NearFileInfo, record);
    record.pauseFlag = 1;
    const QString configDir = dir.filePath(QStringLiteral("rt/config"));
    QVERIFY(writeRecord(configDir, QStringLiteral("send"), record));

    const QString path = getContinueConfigPath(configDir, record.ownerId, QStringLiteral("send"));
    QCOMPARE(QFileInfo(path).size() % 16, 0);
    NearFileInfo read;
    QCOMPARE(readBack(path, &read), int(FileSuccess));
    record.pauseFlag = 0; // not stored
    compareFileRecords(read, record);
}

void tst_ContinueConfigFile::shorterOverLonger()
{
    const QString configDir = dir.filePath(QStringLiteral("short"));
    NearFileInfo longer = sampleRecord();
    longer.filePath = QString(4000, QLatin1Char('x'));
    longer.associateDatas.insert(QStringLiteral("k"), QString(2000, QLatin1Char('v')));
    NearFileInfo shorter = sampleRecord();
    shorter.filePath = QStringLiteral("/a");
    QVERIFY(ContinueConfigFile::postWrite(worker, configDir, QStringLiteral("receive"), longer));
    QVERIFY(writeRecord(configDir, QStringLiteral("receive"), shorter));

    const QString path = getContinueConfigPath(configDir, shorter.ownerId, QStringLiteral("receive"));
    QVERIFY(QFileInfo(path).size() < 1000);
    NearFileInfo read;
    QCOMPARE(readBack(path, &read), int(FileSuccess));
    compareFileRecords(read, shorter);
}

void tst_ContinueConfigFile::sendAndReceiveAreDistinctFiles()
{
    NearFileInfo sent = sampleRecord();
    NearFileInfo received = sampleRecord();
    received.filePath = QStringLiteral("/downloads/x.bin");
    QVERIFY(ContinueConfigFile::postWrite(worker, dir.filePath(QStringLiteral("d/config")), QStringLiteral("send"), sent));
    QVERIFY(ContinueConfigFile::postWrite(worker, dir.filePath(QStringLiteral("d/config/")), QStringLiteral("receive"), received));
    QVERIFY(drainWorker(worker));
    NearFileInfo a;
    NearFileInfo b;
    QCOMPARE(readBack(getContinueConfigPath(dir.filePath(QStringLiteral("d/config")), sent.ownerId, QStringLiteral("send")), &a), 0);
    QCOMPARE(readBack(getContinueConfigPath(dir.filePath(QStringLiteral("d/config")), sent.ownerId, QStringLiteral("receive")), &b), 0);
    QCOMPARE(a.filePath, sent.filePath);
    QCOMPARE(b.filePath, received.filePath);
    QCOMPARE(ContinueConfigFile::configPath(dir.filePath(QStringLiteral("d/config/")), sent.ownerId, QStringLiteral("send")),
             ContinueConfigFile::configPath(dir.filePath(QStringLiteral("d/config")), sent.ownerId, QStringLiteral("send")));
}

void tst_ContinueConfigFile::pathOfAnyDirectoryIsItsCleanedOne_data()
{
    QTest::addColumn<QString>("configDir");
    for (const char *dir : {"/d/config", "/d/config/", "/d//config", "/d/./config", "/d/x/../config", "/d/config/.",
                            "/d/config/..", "/d/.hidden/config", "/d/a.b/config", "/", "//", "/.", "d/config",
                            "./d/config", "d/../config", "/d\\config"})
        QTest::newRow(dir) << QString::fromLatin1(dir);
}

// A directory taken as it stands must give the record the cleaned directory gives: one
// resume file per owner id and kind, whatever way the directory was spelled.
void tst_ContinueConfigFile::pathOfAnyDirectoryIsItsCleanedOne()
{
    QFETCH(QString, configDir);
    const QString ownerId = QStringLiteral("6270227896595709952");
    QCOMPARE(ContinueConfigFile::configPath(configDir, ownerId, QStringLiteral("receive")),
             getContinueConfigPath(QDir::cleanPath(configDir), ownerId, QStringLiteral("receive")));
}

void tst_ContinueConfigFile::unreadable_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("result");
    QTest::newRow("empty file") << QByteArray() << int(FileConfigDecryptFailed);
    QTest::newRow("length not a multiple of 16") << QByteArray(17, 'a') << int(FileConfigDecryptFailed);
    QTest::newRow("not JSON") << encrypt("certainly not json", keyA) << int(FileConfigParseFailed);
    QTest::newRow("JSON array") << encrypt("[1,2,3]", keyA) << int(FileConfigParseFailed);
    QTest::newRow("member of the wrong kind") << encrypt("{\"fileLength\":{\"a\":1}}", keyA)
                                              << int(FileConfigParseFailed);
    QTest::newRow("over the read cap")
        << encrypt("{\"filePath\":\"" + QByteArray(int(ContinueConfigFile::maxFileBytes), 'p') + "\"}", keyA)
        << int(FileConfigUnreadable);
}

void tst_ContinueConfigFile::unreadable()
{
    QFETCH(QByteArray, content);
    QFETCH(int, result);
    const QString path = dir.filePath(QStringLiteral("raw.config"));
    writeRaw(path, content);
    NearFileInfo read = sampleRecord();
    LogCapture log;
    QCOMPARE(readBack(path, &read), result);
    // The object's record stays at its defaults.
    compareFileRecords(read, NearFileInfo());
    QCOMPARE(log.count(QStringLiteral("parse file error, code = %1").arg(result)), 1);
}

void tst_ContinueConfigFile::missingMembers_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<qint64>("taskId");
    QTest::addColumn<int>("checkType");
    QTest::addColumn<QString>("filePath");
    QTest::addColumn<int>("datas");
    QTest::newRow("empty object") << QByteArray("{}") << qint64(0) << 0 << QString() << 0;
    QTest::newRow("no taskId, no checkType")
        << QByteArray("{\"ownerId\":\"o\",\"filePath\":\"/p\",\"fileLength\":3}") << qint64(0) << 0
        << QStringLiteral("/p") << 0;
    QTest::newRow("fileName wins over filePath")
        << QByteArray("{\"taskId\":7,\"checkType\":1,\"fileName\":\"n.txt\",\"filePath\":\"/p\"}") << qint64(7) << 1
        << QStringLiteral("n.txt") << 0;
    QTest::newRow("associateDatas not an object")
        << QByteArray("{\"associateDatas\":[\"a\"]}") << qint64(0) << 0 << QString() << 0;
    QTest::newRow("nested value in associateDatas skipped")
        << QByteArray("{\"associateDatas\":{\"a\":\"1\",\"b\":{\"c\":2},\"d\":5}}") << qint64(0) << 0 << QString() << 2;
}

void tst_ContinueConfigFile::missingMembers()
{
    QFETCH(QByteArray, json);
    QFETCH(qint64, taskId);
    QFETCH(int, checkType);
    QFETCH(QString, filePath);
    QFETCH(int, datas);
    const QString path = dir.filePath(QStringLiteral("members.config"));
    writeRaw(path, encrypt(json, keyA));
    NearFileInfo read;
    QCOMPARE(readBack(path, &read), int(FileSuccess));
    QCOMPARE(read.taskId, taskId);
    QCOMPARE(read.checkType, checkType);
    QCOMPARE(read.filePath, filePath);
    QCOMPARE(read.associateDatas.size(), datas);
}

void tst_ContinueConfigFile::wrongKeyReadsAsNotDecryptable()
{
    const QString configDir = dir.filePath(QStringLiteral("keys"));
    const NearFileInfo record = sampleRecord();
    QVERIFY(writeRecord(configDir, QStringLiteral("send"), record));
    const QString path = getContinueConfigPath(configDir, record.ownerId, QStringLiteral("send"));

    NearFileInfo read;
    setResumeFileKey(keyB);
    QCOMPARE(readBack(path, &read), int(FileConfigDecryptFailed));
    setResumeFileKey(QString());
    QCOMPARE(readBack(path, &read), int(FileConfigDecryptFailed));
    setResumeFileKey(keyA);
    QCOMPARE(readBack(path, &read), int(FileSuccess));
    compareFileRecords(read, record);
}

void tst_ContinueConfigFile::noKeyWritesNothing()
{
    const QString configDir = dir.filePath(QStringLiteral("nokey"));
    LogCapture log;
    for (const QString &bad : {QString(), QStringLiteral("short"), QString(32, QLatin1Char('g'))}) {
        setResumeFileKey(bad);
        QVERIFY(!ContinueConfigFile::postWrite(worker, configDir, QStringLiteral("send"), sampleRecord()));
    }
    QVERIFY(drainWorker(worker));
    QVERIFY(!QFileInfo::exists(configDir));
    QCOMPARE(log.count(QStringLiteral("ResumeFileKey")), 1);
    for (const QString &line : log.lines())
        QVERIFY2(!line.contains(keyA) && !line.contains(QString(32, QLatin1Char('g'))), qPrintable(line));
}

void tst_ContinueConfigFile::failedWriteKeepsPreviousRecord()
{
    // A write whose key went missing once emptied the file; now the old record stays.
    const QString configDir = dir.filePath(QStringLiteral("keep"));
    const NearFileInfo record = sampleRecord();
    QVERIFY(writeRecord(configDir, QStringLiteral("send"), record));
    const QString path = getContinueConfigPath(configDir, record.ownerId, QStringLiteral("send"));

    setResumeFileKey(QString());
    {
        ContinueConfigFile config(path);
        QVERIFY(config.init(true, QIODevice::WriteOnly));
        QVERIFY(!config.writeFileInfo(NearFileInfo()));
        config.close(false);
    }
    {
        ContinueConfigFile config(path);
        QVERIFY(config.init(true, QIODevice::WriteOnly));
        // Destroyed without writing.
    }
    setResumeFileKey(keyA);
    NearFileInfo read;
    QCOMPARE(readBack(path, &read), int(FileSuccess));
    compareFileRecords(read, record);

    ContinueConfigFile reader(path);
    QVERIFY(reader.init(false, QIODevice::ReadOnly));
    LogCapture log;
    QVERIFY(!reader.writeToDisk());
    QCOMPARE(log.count(QStringLiteral("file is null")), 1);
}

void tst_ContinueConfigFile::configDirIsPrivate()
{
    const QString configDir = dir.filePath(QStringLiteral("deep/down/config"));
    QVERIFY(writeRecord(configDir, QStringLiteral("send"), sampleRecord()));
    QFileInfo info(configDir);
    QVERIFY(info.isDir());
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
        | QFile::WriteOther | QFile::ExeOther;
    QCOMPARE(info.permissions() & others, QFile::Permissions());
    QVERIFY(info.permissions() & QFile::ExeOwner);
}

void tst_ContinueConfigFile::existingConfigDirMadePrivate()
{
    // A configuration directory made open to all before stayed so.
    const QString configDir = dir.filePath(QStringLiteral("open/config"));
    QVERIFY(QDir().mkpath(configDir));
    QVERIFY(QFile::setPermissions(configDir, QFile::Permissions(0x7777)));
    QVERIFY(QFileInfo(configDir).permissions() & QFile::WriteOther);
    QVERIFY(writeRecord(configDir, QStringLiteral("receive"), sampleRecord()));
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
        | QFile::WriteOther | QFile::ExeOther;
    QCOMPARE(QFileInfo(configDir).permissions() & others, QFile::Permissions());
    NearFileInfo read;
    QCOMPARE(readBack(getContinueConfigPath(configDir, sampleRecord().ownerId, QStringLiteral("receive")), &read),
             int(FileSuccess));
}

void tst_ContinueConfigFile::recordsNeverThroughLinks_data()
{
    QTest::addColumn<QString>("planted");
    // The record's name is a link to a file of someone else's.
    QTest::newRow("link to a file") << QStringLiteral("link");
    // A link that points nowhere yet: a write must not create its target.
    QTest::newRow("dangling link") << QStringLiteral("dangling");
    // Not a file at all.
    QTest::newRow("directory") << QStringLiteral("directory");
}

void tst_ContinueConfigFile::recordsNeverThroughLinks()
{
    // A record that was a link was written through (its target overwritten) and read from.
    QFETCH(QString, planted);
    const QString configDir = dir.filePath(QStringLiteral("links-%1/config").arg(planted));
    QVERIFY(ContinueConfigFile::makeConfigDir(configDir));
    const NearFileInfo record = sampleRecord();
    const QString path = getContinueConfigPath(configDir, record.ownerId, QStringLiteral("send"));
    const QString target = dir.filePath(QStringLiteral("links-%1/victim.bin").arg(planted));
    // A valid record of another owner as the link's target, so that following it would read.
    NearFileInfo other = record;
    other.ownerId = QStringLiteral("someone else");
    if (planted == QLatin1String("link")) {
        ContinueConfigFile config(target);
        QVERIFY(config.init(false, QIODevice::WriteOnly) && config.writeFileInfo(other));
    }
    QByteArray targetBytes;
    if (planted == QLatin1String("directory")) {
        QVERIFY(QDir().mkpath(path));
    } else {
        QVERIFY(QFile::link(target, path));
        QFile file(target);
        if (file.open(QIODevice::ReadOnly))
            targetBytes = file.readAll();
    }

    NearFileInfo read;
    QCOMPARE(readBack(path, &read), int(FileMissing));
    QVERIFY(read.ownerId != other.ownerId);

    QVERIFY(writeRecord(configDir, QStringLiteral("send"), record));
    if (planted == QLatin1String("directory")) {
        // Nothing replaces a directory, and nothing else is left behind.
        QVERIFY(QFileInfo(path).isDir());
        QCOMPARE(QDir(configDir).entryList(QDir::Files | QDir::Hidden), QStringList());
        return;
    }
    // The link itself was replaced by the record; its target is as it was.
    QVERIFY(!QFileInfo(path).isSymLink());
    QCOMPARE(readBack(path, &read), int(FileSuccess));
    compareFileRecords(read, record);
    if (planted == QLatin1String("dangling")) {
        QVERIFY(!QFileInfo::exists(target));
    } else {
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), targetBytes);
    }
}

void tst_ContinueConfigFile::removeRunsAfterPendingWrite()
{
    const QString configDir = dir.filePath(QStringLiteral("rm"));
    const NearFileInfo record = sampleRecord();
    const QString path = getContinueConfigPath(configDir, record.ownerId, QStringLiteral("receive"));
    // Holds the worker so that the write is still pending when the removal is asked for.
    WorkerGate gate(worker);
    QVERIFY(ContinueConfigFile::postWrite(worker, configDir, QStringLiteral("receive"), record));
    ContinueConfigFile::postRemove(worker, configDir, record.ownerId, QStringLiteral("receive"));
    gate.open();
    QVERIFY(drainWorker(worker));
    QVERIFY(!QFileInfo::exists(path));

    // With the worker gone the removal runs at once.
    QVERIFY(writeRecord(configDir, QStringLiteral("receive"), record));
    QVERIFY(QFileInfo::exists(path));
    worker->stop();
    ContinueConfigFile::postRemove(worker, configDir, record.ownerId, QStringLiteral("receive"));
    QVERIFY(!QFileInfo::exists(path));
}

void tst_ContinueConfigFile::recordFate_data()
{
    // Steps: "hold" keeps the worker busy, "open" lets it go, "drain" waits for what it holds,
    // "write A" / "write B" post a record (taskId 1 or 2), "remove" its removal.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<int>("onDisk"); // taskId read back, 0 for no record
    QTest::addColumn<int>("writes");
    QTest::addColumn<int>("dropped");
    QTest::newRow("finished before its write ran")
        << QStringList{"hold", "write A", "remove", "open"} << 0 << 0 << 1;
    QTest::newRow("finished after its write ran")
        << QStringList{"write A", "drain", "remove"} << 0 << 1 << 0;
    QTest::newRow("written twice while the worker is busy")
        << QStringList{"hold", "write A", "write B", "open"} << 2 << 1 << 0;
    QTest::newRow("written anew after a removal that had not run")
        << QStringList{"hold", "write A", "remove", "write B", "open"} << 2 << 1 << 1;
    QTest::newRow("an older record still goes with a dropped write")
        << QStringList{"write A", "drain", "hold", "write B", "remove", "open"} << 0 << 1 << 1;
    QTest::newRow("no removal asked: the record stays for a continue")
        << QStringList{"hold", "write A", "open"} << 1 << 1 << 0;
}

void tst_ContinueConfigFile::recordFate()
{
    QFETCH(QStringList, steps);
    QFETCH(int, onDisk);
    QFETCH(int, writes);
    QFETCH(int, dropped);
    const QString configDir = dir.filePath(QStringLiteral("fate"));
    NearFileInfo record = sampleRecord();
    const QString kind = QStringLiteral("receive");
    const QString path = getContinueConfigPath(configDir, record.ownerId, kind);
    QFile::remove(path);
    RecordJobs *jobs = RecordJobs::instance();
    const int writesBefore = jobs->writtenCount();
    const int droppedBefore = jobs->droppedCount();
    std::unique_ptr<WorkerGate> gate;
    for (const QString &step : qAsConst(steps)) {
        if (step == QLatin1String("hold")) {
            gate = std::make_unique<WorkerGate>(worker);
        } else if (step == QLatin1String("open")) {
            gate->open();
            QVERIFY(drainWorker(worker));
        } else if (step == QLatin1String("drain")) {
            QVERIFY(drainWorker(worker));
        } else if (step.startsWith(QLatin1String("write "))) {
            record.taskId = step.endsWith(QLatin1Char('A')) ? 1 : 2;
            QVERIFY(ContinueConfigFile::postWrite(worker, configDir, kind, record));
        } else if (step == QLatin1String("remove")) {
            ContinueConfigFile::postRemove(worker, configDir, record.ownerId, kind);
        }
    }
    QVERIFY(drainWorker(worker));
    QCOMPARE(jobs->writtenCount() - writesBefore, writes);
    QCOMPARE(jobs->droppedCount() - droppedBefore, dropped);
    NearFileInfo read;
    if (onDisk == 0) {
        QVERIFY(!QFileInfo::exists(path));
        return;
    }
    QCOMPARE(readBack(path, &read), int(FileSuccess));
    QCOMPARE(read.taskId, qint64(onDisk));
    QCOMPARE(read.fileId, record.fileId);
    QCOMPARE(read.fileOffset, record.fileOffset);
    QCOMPARE(read.filePath, record.filePath);
}

void tst_ContinueConfigFile::jobsWhileBusyGoAsOneBatch()
{
    const QString configDir = dir.filePath(QStringLiteral("batch"));
    const QString kind = QStringLiteral("send");
    QStringList written;
    QStringList removed;
    for (int i = 0; i < 3; ++i) {
        NearFileInfo old = sampleRecord();
        old.ownerId = QStringLiteral("old-%1").arg(i);
        QVERIFY(writeRecord(configDir, kind, old));
        removed.append(getContinueConfigPath(configDir, old.ownerId, kind));
    }
    WorkerGate gate(worker);
    QTRY_COMPARE(worker->queuedCount(), 0);
    const int wakeUps = worker->wakeUpCount();
    for (int i = 0; i < 5; ++i) {
        NearFileInfo record = sampleRecord();
        record.ownerId = QStringLiteral("new-%1").arg(i);
        QVERIFY(ContinueConfigFile::postWrite(worker, configDir, kind, record));
        written.append(getContinueConfigPath(configDir, record.ownerId, kind));
    }
    for (int i = 0; i < 3; ++i)
        ContinueConfigFile::postRemove(worker, configDir, QStringLiteral("old-%1").arg(i), kind);
    QCOMPARE(worker->queuedCount(), 1);
    QCOMPARE(worker->wakeUpCount(), wakeUps);
    gate.open();
    QVERIFY(drainWorker(worker));
    for (const QString &path : qAsConst(written))
        QVERIFY2(QFileInfo::exists(path), qPrintable(path));
    for (const QString &path : qAsConst(removed))
        QVERIFY2(!QFileInfo::exists(path), qPrintable(path));
}

void tst_ContinueConfigFile::heldWritesOfTheMainThread()
{
    const QString configDir = dir.filePath(QStringLiteral("held"));
    const QString kind = QStringLiteral("send");
    NearFileInfo record = sampleRecord();
    const QString path = getContinueConfigPath(configDir, record.ownerId, kind);
    RecordJobs *jobs = RecordJobs::instance();
    QTRY_VERIFY(worker->isWaiting());
    int wakeUps = worker->wakeUpCount();
    const int writesBefore = jobs->writtenCount();
    const int droppedBefore = jobs->droppedCount();

    // The delay's timer runs on this thread's event loop, which does not run until the checks
    // are made: a record whose transfer ends within the delay is never written, and its
    // removal waits for the worker's next task without waking it.
    jobs->setDelayMs(20);
    QVERIFY(ContinueConfigFile::postWrite(worker, configDir, kind, record));
    QCOMPARE(worker->queuedCount(), 0);
    ContinueConfigFile::postRemove(worker, configDir, record.ownerId, kind);
    QCOMPARE(worker->queuedCount(), 1);
    QCOMPARE(worker->wakeUpCount(), wakeUps);
    QVERIFY(drainWorker(worker));
    ++wakeUps;
    QVERIFY(!QFileInfo::exists(path));
    QCOMPARE(jobs->writtenCount(), writesBefore);
    QCOMPARE(jobs->droppedCount(), droppedBefore + 1);

    // One that stays lands once the delay has passed, with no other task to carry it.
    QTRY_VERIFY(worker->isWaiting());
    QVERIFY(ContinueConfigFile::postWrite(worker, configDir, kind, record));
    QTRY_VERIFY(QFileInfo::exists(path));
    QCOMPARE(worker->wakeUpCount(), ++wakeUps);
    QCOMPARE(jobs->writtenCount(), writesBefore + 1);

    // Its worker let go of (its connection ended), a held record is written at once.
    record.taskId = 99;
    jobs->setDelayMs(60000);
    QVERIFY(ContinueConfigFile::postWrite(worker, configDir, kind, record));
    jobs->flush(worker);
    NearFileInfo read;
    QCOMPARE(readBack(path, &read), int(FileSuccess));
    QCOMPARE(read.taskId, qint64(99));
}

void tst_ContinueConfigFile::removalOnTheWorkerThatFailsStaysPending()
{
    const QString configDir = dir.filePath(QStringLiteral("stuck"));
    const NearFileInfo record = sampleRecord();
    const QString path = getContinueConfigPath(configDir, record.ownerId, QStringLiteral("receive"));
    QVERIFY(QDir().mkpath(path + QStringLiteral("/inside")));
    PendingRemovals *pending = PendingRemovals::instance();
    const int before = pending->pendingCount();
    ContinueConfigFile::removeNow(path);
    QCOMPARE(pending->pendingCount(), before + 1);
    QVERIFY(QDir(path).removeRecursively());
    pending->retry();
    QCOMPARE(pending->pendingCount(), before);

    // A record that is there goes at once, and one already gone counts as removed.
    QVERIFY(writeRecord(configDir, QStringLiteral("receive"), record));
    QVERIFY(QFileInfo::exists(path));
    ContinueConfigFile::removeNow(path);
    ContinueConfigFile::removeNow(path);
    QVERIFY(!QFileInfo::exists(path));
    QCOMPARE(pending->pendingCount(), before);
}

void tst_ContinueConfigFile::closeWithoutOpenFileDeletesNothing()
{
    const QString path = dir.filePath(QStringLiteral("missing/x.config"));
    const QString other = dir.filePath(QStringLiteral("present.config"));
    writeRaw(other, "abc");
    ContinueConfigFile missing(path);
    QVERIFY(!missing.init(false, QIODevice::ReadOnly));
    QCOMPARE(missing.parse(), int(FileMissing));
    missing.close(true);
    ContinueConfigFile present(other);
    present.close(true);
    QVERIFY(QFileInfo::exists(other));
}

QTEST_GUILESS_MAIN(tst_ContinueConfigFile)
#include "tst_continueconfigfile.moc"
