// Records and partial files an ended transfer could not remove at once: tried again at the next
// chance, never taking a record written anew, and bounded.
#include "nearfield/core/NearDataCacheManager_p.h"
#include "nearfield/core/NearfieldFormats_p.h"
#include "nearfield/core/NearfieldThread_p.h"
#include "nearfield/core/DeleteLater_p.h"
#include "nearfield/core/ThreadPoolManager_p.h"
#include "nearfield/transfer/ContinueConfigFile.h"
#include "nearfield/transfer/FileWriteController.h"
#include "nearfield/transfer/PendingRemovals.h"
#include "nearfield/transfer/RecordJobs.h"

#include "FileBytes.h"
#include "ResumeFileKey.h"
#include "WorkerGate.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace Nearfield;

namespace {

NearFileInfo recordOf(const QString &ownerId)
{
    NearFileInfo info;
    info.taskId = 5;
    info.ownerId = ownerId;
    info.fileId = ownerId + QStringLiteral("-file");
    info.filePath = QStringLiteral("/tmp/x.bin");
    info.fileLength = 10;
    return info;
}

} // namespace

class tst_PendingRemovals : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        QVERIFY(dir.isValid());
        setResumeFileKey(QStringLiteral("0f1e2d3c4b5a69788796a5b4c3d2e1f0"));
        configDir = dir.filePath(QStringLiteral("config"));
        QVERIFY(ContinueConfigFile::makeConfigDir(configDir));
        worker = NearfieldThread::create();
        QVERIFY(worker);
        // Written as soon as the worker is free: these cases are about the retries.
        RecordJobs::instance()->setDelayMs(0);
    }
    void cleanup()
    {
        stopWorker(worker);
        PendingRemovals::instance()->retry();
        RecordJobs::instance()->setDelayMs(RecordJobs::defaultDelayMs);
    }
    void removalTriedAgain_data();
    void removalTriedAgain();
    void recordWrittenAnewIsKept();
    void boundedUnderAFlood();

private:
    QTemporaryDir dir;
    QString configDir;
    std::shared_ptr<NearfieldThread> worker;
};

void tst_PendingRemovals::removalTriedAgain_data()
{
    QTest::addColumn<QString>("why");
    QTest::addColumn<bool>("byWriter");
    // The record cannot be removed when its transfer ends (here a directory stands in its
    // place, which no removal of a file takes, root or not): it stayed for ever.
    QTest::newRow("removal failed, next record") << QStringLiteral("failed") << false;
    // The connection ended with the removal still queued on its worker, which drops its queue.
    QTest::newRow("worker stopped first, next record") << QStringLiteral("dropped") << false;
    // The next connection's block writer starting on the directory.
    QTest::newRow("removal failed, next writer") << QStringLiteral("failed") << true;
}

void tst_PendingRemovals::removalTriedAgain()
{
    QFETCH(QString, why);
    QFETCH(bool, byWriter);
    const QString stale = ContinueConfigFile::configPath(configDir, QStringLiteral("1111"), QStringLiteral("receive"));
    if (why == QLatin1String("failed")) {
        QVERIFY(QDir().mkpath(stale + QStringLiteral("/in-the-way")));
        ContinueConfigFile::postRemovePath(worker, stale);
        QVERIFY(drainWorker(worker));
        QVERIFY(QFileInfo(stale).isDir());
        // What stands there now is the record the transfer left.
        QVERIFY(QDir(stale).removeRecursively());
        QVERIFY(writeFile(stale, "stale record"));
    } else {
        QVERIFY(writeFile(stale, "stale record"));
        {
            WorkerGate gate(worker);
            ContinueConfigFile::postRemovePath(worker, stale);
            worker->stop();
        }
        QVERIFY(worker->waitForEnd());
        QVERIFY(QFileInfo::exists(stale));
        worker = NearfieldThread::create();
        QVERIFY(worker);
    }
    QCOMPARE(PendingRemovals::instance()->pendingCount(), 1);

    if (byWriter) {
        auto pool = std::make_shared<ThreadPoolManager>();
        pool->init(true, 0);
        auto writer = makeDeleteLaterShared(new FileWriteController());
        writer->init(pool, dir.path());
        QVERIFY(drainWorker(testing::writerThread(*writer)));
        QVERIFY(!QFileInfo::exists(stale));
        writer->unInit();
        pool->release();
        QCOMPARE(PendingRemovals::instance()->pendingCount(), 0);
        return;
    }
    // The next record written in the directory is the next chance.
    const NearFileInfo next = recordOf(QStringLiteral("2222"));
    QVERIFY(ContinueConfigFile::postWrite(worker, configDir, QStringLiteral("send"), next));
    QVERIFY(drainWorker(worker));
    QVERIFY(!QFileInfo::exists(stale));
    QVERIFY(QFileInfo::exists(ContinueConfigFile::configPath(configDir, next.ownerId, QStringLiteral("send"))));
    QCOMPARE(PendingRemovals::instance()->pendingCount(), 0);
}

void tst_PendingRemovals::recordWrittenAnewIsKept()
{
    // A removal that never ran must not take the record a later transfer of the same owner id
    // (a continue) writes at the same path.
    const NearFileInfo record = recordOf(QStringLiteral("3333"));
    const QString path = ContinueConfigFile::configPath(configDir, record.ownerId, QStringLiteral("send"));
    QVERIFY(writeFile(path, "old"));
    {
        WorkerGate gate(worker);
        ContinueConfigFile::postRemovePath(worker, path);
        worker->stop();
    }
    QVERIFY(worker->waitForEnd());
    worker = NearfieldThread::create();
    QVERIFY(ContinueConfigFile::postWrite(worker, configDir, QStringLiteral("send"), record));
    QVERIFY(drainWorker(worker));
    PendingRemovals::instance()->retry();
    ContinueConfigFile config(path);
    QVERIFY(config.init(false, QIODevice::ReadOnly));
    QCOMPARE(config.parse(), 0);
}

void tst_PendingRemovals::boundedUnderAFlood()
{
    PendingRemovals *pending = PendingRemovals::instance();
    // Paths that can never be removed (directories), more than are kept.
    const QString blocked = dir.filePath(QStringLiteral("blocked"));
    QVERIFY(QDir().mkpath(blocked + QStringLiteral("/x")));
    for (int i = 0; i < PendingRemovals::maxPending + 100; ++i) {
        pending->remember(blocked + QStringLiteral("/../blocked/./x/..") + QString(i, QLatin1Char('/')));
        QVERIFY(pending->pendingCount() <= PendingRemovals::maxPending);
    }
    QCOMPARE(pending->pendingCount(), PendingRemovals::maxPending);
    pending->retry();
    QCOMPARE(pending->pendingCount(), PendingRemovals::maxPending);
    for (int i = 0; i < PendingRemovals::maxPending + 100; ++i)
        pending->forget(blocked + QStringLiteral("/../blocked/./x/..") + QString(i, QLatin1Char('/')));
    QCOMPARE(pending->pendingCount(), 0);
}

QTEST_GUILESS_MAIN(tst_PendingRemovals)
#include "tst_pendingremovals.moc"
