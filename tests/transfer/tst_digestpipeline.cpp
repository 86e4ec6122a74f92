#include "nearfield/core/NearfieldThread_p.h"
#include "nearfield/core/TransferSizes_p.h"
#include "nearfield/transfer/DigestPipeline.h"
#include "nearfield/transfer/VersionMd5Caler.h"

#include "WorkerGate.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QtTest>

#include <QSemaphore>

#include <atomic>
#include <memory>
#include <vector>

using namespace Nearfield;

namespace {

using Workers = QVector<std::shared_ptr<NearfieldThread>>;

// One download as the writer's worker sees it: its file, its running digest, its blocks.
struct Download
{
    std::shared_ptr<QFile> file;
    std::shared_ptr<VersionMd5Caler> caler;
    QByteArray bytes;
    QString expected;
    QList<qint64> offsets;
};

Download makeDownload(const QString &path, int checkType, int size, int seed)
{
    Download download;
    download.bytes.resize(size);
    for (int k = 0; k < size; ++k)
        download.bytes[k] = char(k * (seed + 5) + k / 509);
    const int part = int(Sizes::PartialDigestPartBytes);
    const bool partial = checkType == 1 && size > 2 * part;
    const QByteArray hashed = partial ? download.bytes.left(part) + download.bytes.right(part) : download.bytes;
    download.expected = QString::fromLatin1(QCryptographicHash::hash(hashed, QCryptographicHash::Md5).toHex());
    download.file = std::make_shared<QFile>(path);
    if (!download.file->open(QIODevice::ReadWrite | QIODevice::Truncate))
        return Download();
    download.caler = createMd5Caler(checkType, size);
    for (qint64 offset = 0; offset < size; offset += Sizes::FileBlockBytes)
        download.offsets.append(offset);
    return download;
}

// The writer's worker: writes the block, then hands it to the pipeline, as a block write does.
void writeBlock(const std::shared_ptr<NearfieldThread> &writer, const std::shared_ptr<DigestPipeline> &pipeline,
                const Download &download, qint64 offset, bool last)
{
    const QByteArray block = download.bytes.mid(int(offset), int(Sizes::FileBlockBytes));
    writer->postTask([pipeline, download, offset, block, last] {
        download.file->seek(offset);
        download.file->write(block);
        download.file->flush();
        DigestPipeline::addBlock(pipeline, download.caler, download.file, offset, block, last);
    });
}

// A whole-file digest whose worker-side adds wait for the test, and which notes when two adds
// ran at once.
class HeldDigest : public CalculateAllMd5
{
public:
    using CalculateAllMd5::CalculateAllMd5;

    void addBlock(const std::shared_ptr<QFile> &file, qint64 offset, const QByteArray &bytes, bool last) override
    {
        if (inside.fetch_add(1) != 0)
            overlapped = true;
        if (!file) {
            entered.release();
            leave.acquire();
        }
        CalculateAllMd5::addBlock(file, offset, bytes, last);
        inside.fetch_sub(1);
    }

    QSemaphore entered;
    QSemaphore leave;
    std::atomic_int inside{0};
    std::atomic_bool overlapped{false};
};

} // namespace

class tst_DigestPipeline : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void manyDownloadsAtOnce_data();
    void manyDownloadsAtOnce();
    void writerWaitsAtTheBound();
    void stoppedWorkersNeverHoldTheWriter_data();
    void stoppedWorkersNeverHoldTheWriter();
    void blockBeingHashedWhenStoppedIsWaitedFor();

private:
    QTemporaryDir dir;
};

void tst_DigestPipeline::manyDownloadsAtOnce_data()
{
    QTest::addColumn<int>("checkType");
    QTest::addColumn<bool>("reversed");
    QTest::addColumn<int>("workers");
    QTest::newRow("partial") << 1 << false << 3;
    QTest::newRow("whole") << 0 << false << 3;
    // Out of order: each digest falls back to the disk at its last block, in the writer.
    QTest::newRow("partial, blocks reversed") << 1 << true << 3;
    QTest::newRow("whole, blocks reversed") << 0 << true << 3;
    QTest::newRow("in the writer") << 1 << false << 0;
}

void tst_DigestPipeline::manyDownloadsAtOnce()
{
    QFETCH(int, checkType);
    QFETCH(bool, reversed);
    QFETCH(int, workers);
    const Workers digestWorkers = startWorkers(workers);
    const auto pipeline = workers > 0 ? std::make_shared<DigestPipeline>(digestWorkers) : nullptr;
    const std::shared_ptr<NearfieldThread> writer = NearfieldThread::create();
    const int part = int(Sizes::PartialDigestPartBytes);
    std::vector<Download> downloads;
    for (int i = 0; i < 10; ++i) {
        const int size = i % 2 == 0 ? 2 * part + 24576 + i * 1001 : 3 * int(Sizes::FileBlockBytes) + i;
        downloads.push_back(makeDownload(dir.filePath(QStringLiteral("d%1_%2_%3").arg(checkType).arg(reversed).arg(i)),
                                         checkType, size, i));
        QVERIFY(downloads.back().caler);
        if (reversed)
            std::reverse(downloads.back().offsets.begin(), downloads.back().offsets.end());
    }
    // The downloads' blocks interleaved, as they come on one connection.
    for (int round = 0; round < 4; ++round) {
        for (const Download &download : downloads) {
            if (round < download.offsets.size())
                writeBlock(writer, pipeline, download, download.offsets[round], round == download.offsets.size() - 1);
        }
    }
    QVERIFY(drainWorker(writer));
    for (const Download &download : downloads) {
        QVERIFY(!download.caler->isFailed());
        QCOMPARE(download.caler->getMd5(), download.expected);
    }
    if (pipeline)
        QCOMPARE(pipeline->pendingBlocks(), 0);
    stopWorkers(digestWorkers + Workers{writer});
}

void tst_DigestPipeline::writerWaitsAtTheBound()
{
    const Workers digestWorkers = startWorkers(2);
    const auto pipeline = std::make_shared<DigestPipeline>(digestWorkers);
    const std::shared_ptr<NearfieldThread> writer = NearfieldThread::create();
    std::vector<std::unique_ptr<WorkerGate>> gates;
    for (const auto &worker : digestWorkers)
        gates.push_back(std::make_unique<WorkerGate>(worker));
    // A flood of large downloads, far more blocks than the bound, while no digest is made.
    std::vector<Download> downloads;
    for (int i = 0; i < 6; ++i) {
        downloads.push_back(makeDownload(dir.filePath(QStringLiteral("flood%1").arg(i)), 0, 5 * int(Sizes::FileBlockBytes), i));
        QVERIFY(downloads.back().caler);
    }
    for (int round = 0; round < 5; ++round) {
        for (const Download &download : downloads)
            writeBlock(writer, pipeline, download, download.offsets[round], round == 4);
    }
    auto done = std::make_shared<std::atomic_bool>(false);
    writer->postTask([done] { done->store(true); });
    QTRY_COMPARE(pipeline->pendingBlocks(), DigestPipeline::maxPendingBlocks);
    QVERIFY(!done->load());
    gates.clear();
    QTRY_VERIFY(done->load());
    QCOMPARE(pipeline->peakPendingBlocks(), DigestPipeline::maxPendingBlocks);
    QCOMPARE(pipeline->pendingBlocks(), 0);
    for (const Download &download : downloads)
        QCOMPARE(download.caler->getMd5(), download.expected);
    stopWorkers(digestWorkers + Workers{writer});
}

void tst_DigestPipeline::stoppedWorkersNeverHoldTheWriter_data()
{
    QTest::addColumn<bool>("blocksWaiting");
    QTest::newRow("stopped before") << false;
    QTest::newRow("stopped with blocks waiting") << true;
}

void tst_DigestPipeline::stoppedWorkersNeverHoldTheWriter()
{
    // At shutdown the workers stop and drop what waits for them: the writer must not wait for
    // it, and what it hashes itself from then on is hashed right.
    QFETCH(bool, blocksWaiting);
    const Workers digestWorkers = startWorkers(1);
    const auto pipeline = std::make_shared<DigestPipeline>(digestWorkers);
    const std::shared_ptr<NearfieldThread> writer = NearfieldThread::create();
    Download download = makeDownload(dir.filePath(QStringLiteral("stopped%1").arg(blocksWaiting)), 0,
                                     3 * int(Sizes::FileBlockBytes), 7);
    QVERIFY(download.caler);
    std::unique_ptr<WorkerGate> gate;
    if (blocksWaiting) {
        gate = std::make_unique<WorkerGate>(digestWorkers[0]);
        writeBlock(writer, pipeline, download, download.offsets[0], false);
        writeBlock(writer, pipeline, download, download.offsets[1], false);
        QTRY_COMPARE(pipeline->pendingBlocks(), 2);
    }
    digestWorkers[0]->stop();
    for (int i = blocksWaiting ? 2 : 0; i < download.offsets.size(); ++i)
        writeBlock(writer, pipeline, download, download.offsets[i], i == download.offsets.size() - 1);
    QVERIFY(drainWorker(writer));
    // The blocks the stopped worker dropped leave a gap: the last block hashes the file instead.
    QVERIFY(!download.caler->isFailed());
    QCOMPARE(download.caler->getMd5(), download.expected);
    gate.reset();
    stopWorkers(digestWorkers + Workers{writer});
}

void tst_DigestPipeline::blockBeingHashedWhenStoppedIsWaitedFor()
{
    // The worker is stopped while it hashes a block: the writer must not add the next ones to
    // the same digest until that block is done.
    const Workers digestWorkers = startWorkers(1);
    const auto pipeline = std::make_shared<DigestPipeline>(digestWorkers);
    const std::shared_ptr<NearfieldThread> writer = NearfieldThread::create();
    Download download = makeDownload(dir.filePath(QStringLiteral("hashing")), 0, 3 * int(Sizes::FileBlockBytes), 11);
    QVERIFY(download.file);
    const auto held = std::make_shared<HeldDigest>(download.bytes.size());
    download.caler = held;
    writeBlock(writer, pipeline, download, download.offsets[0], false);
    QVERIFY(held->entered.tryAcquire(1, 5000));
    digestWorkers[0]->stop();
    writeBlock(writer, pipeline, download, download.offsets[1], false);
    writeBlock(writer, pipeline, download, download.offsets[2], true);
    // Time for the writer to run into the block still being hashed.
    QTest::qWait(200);
    held->leave.release();
    QVERIFY(drainWorker(writer));
    QVERIFY(!held->overlapped);
    QVERIFY(!held->isFailed());
    QCOMPARE(held->getMd5(), download.expected);
    stopWorkers(digestWorkers + Workers{writer});
}

QTEST_GUILESS_MAIN(tst_DigestPipeline)
#include "tst_digestpipeline.moc"
