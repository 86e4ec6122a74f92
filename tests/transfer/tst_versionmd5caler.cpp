#include "nearfield/core/TransferSizes_p.h"
#include "nearfield/transfer/VersionMd5Caler.h"

#include "FileBytes.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace Nearfield;

namespace {

std::shared_ptr<QFile> openWith(const QString &path, const QByteArray &bytes, QIODevice::OpenMode mode)
{
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size())
        return {};
    out.close();
    auto file = std::make_shared<QFile>(path);
    if (!file->open(mode))
        return {};
    return file;
}

} // namespace

class tst_VersionMd5Caler : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void digestOfFile_data();
    void digestOfFile();
    void wholeDigestInSteps();
    void bufferOnlyWhenReading();
    void partialRestoresPosition();
    void noProgressFails_data();
    void noProgressFails();
    void runningDigest_data();
    void runningDigest();
    void primingBeyondTheFileFails();
    void partialDigestFromBlocks_data();
    void partialDigestFromBlocks();
    void bytesTakenByTheDigest_data();
    void bytesTakenByTheDigest();

private:
    QTemporaryDir dir;
};

void tst_VersionMd5Caler::digestOfFile_data()
{
    QTest::addColumn<int>("checkType");
    QTest::addColumn<qint64>("size");
    for (const qint64 size : {qint64(0), qint64(1), Sizes::PartialDigestPartBytes, Sizes::PartialDigestWholeFileBytes,
                              Sizes::PartialDigestWholeFileBytes + 1, qint64(3000017)}) {
        QTest::addRow("partial %lld", size) << 1 << size;
        QTest::addRow("whole %lld", size) << 0 << size;
    }
    QTest::newRow("whole, other check type") << 7 << qint64(1024001);
}

void tst_VersionMd5Caler::digestOfFile()
{
    QFETCH(int, checkType);
    QFETCH(qint64, size);
    const QByteArray bytes = patternBytes(size);
    auto file = openWith(dir.filePath(QStringLiteral("f.bin")), bytes, QIODevice::ReadOnly);
    QVERIFY(file);
    auto caler = createMd5Caler(checkType, size);
    caler->calculate(file);
    QVERIFY(!caler->isFailed());
    QVERIFY(caler->isFinished());
    QCOMPARE(caler->getMd5(), checkType == 1 ? partialMd5Hex(bytes) : md5Hex(bytes));
}

void tst_VersionMd5Caler::wholeDigestInSteps()
{
    // Steps of at most the budget, rounded up to whole buffers, so other jobs run in between.
    const QByteArray bytes = patternBytes(10000);
    auto file = openWith(dir.filePath(QStringLiteral("steps.bin")), bytes, QIODevice::ReadOnly);
    QVERIFY(file);
    CalculateAllMd5 caler(bytes.size(), 1000, 2500);
    QList<qint64> reached;
    for (int step = 0; step < 10 && !caler.isFinished(); ++step) {
        caler.calculate(file);
        QVERIFY(!caler.isFailed());
        reached.append(caler.processedBytes());
        if (!caler.isFinished())
            QVERIFY(caler.getMd5().isEmpty());
    }
    QCOMPARE(reached, (QList<qint64>{3000, 6000, 9000, 10000}));
    QCOMPARE(caler.getMd5(), md5Hex(bytes));
}

void tst_VersionMd5Caler::bufferOnlyWhenReading()
{
    // Every download with a whole-file digest once cost its buffer up front.
    const QByteArray bytes = patternBytes(100);
    auto file = openWith(dir.filePath(QStringLiteral("lazy.bin")), bytes, QIODevice::ReadWrite);
    QVERIFY(file);
    CalculateAllMd5 running(bytes.size());
    QVERIFY(!running.hasBuffer());
    running.addBlock(file, 0, bytes.left(50), false);
    running.addBlock(file, 50, bytes.mid(50), true);
    QVERIFY(!running.hasBuffer());
    QCOMPARE(running.getMd5(), md5Hex(bytes));

    CalculateAllMd5 reading(bytes.size());
    reading.calculate(file);
    QVERIFY(reading.hasBuffer());
}

void tst_VersionMd5Caler::partialRestoresPosition()
{
    const QByteArray bytes = patternBytes(1500000);
    auto file = openWith(dir.filePath(QStringLiteral("pos.bin")), bytes, QIODevice::ReadOnly);
    QVERIFY(file);
    QVERIFY(file->seek(777));
    CaculatePartMd5 caler(bytes.size());
    caler.calculate(file);
    QCOMPARE(file->pos(), qint64(777));
    QCOMPARE(caler.getMd5(), partialMd5Hex(bytes));
}

void tst_VersionMd5Caler::noProgressFails_data()
{
    QTest::addColumn<int>("checkType");
    QTest::addColumn<qint64>("expectedSize");
    QTest::addColumn<qint64>("truncateTo");
    QTest::newRow("partial, size changed") << 1 << qint64(4000) << qint64(4000 - 1);
    QTest::newRow("whole, shrunk while hashing") << 0 << qint64(4000) << qint64(1000);
}

void tst_VersionMd5Caler::noProgressFails()
{
    QFETCH(int, checkType);
    QFETCH(qint64, expectedSize);
    QFETCH(qint64, truncateTo);
    const QString path = dir.filePath(QStringLiteral("shrink.bin"));
    auto file = openWith(path, patternBytes(expectedSize), QIODevice::ReadOnly);
    QVERIFY(file);
    if (checkType != 1)
        QVERIFY(file->seek(2000));
    QVERIFY(QFile::resize(path, truncateTo));
    auto caler = checkType == 1 ? std::shared_ptr<VersionMd5Caler>(std::make_shared<CaculatePartMd5>(expectedSize))
                                : std::shared_ptr<VersionMd5Caler>(std::make_shared<CalculateAllMd5>(expectedSize, 1000, 100000));
    for (int step = 0; step < 5 && !caler->isFailed() && !caler->isFinished(); ++step)
        caler->calculate(file);
    QVERIFY(caler->isFailed());
    QVERIFY(!caler->isFinished());
    QVERIFY(caler->getMd5().isEmpty());
}

void tst_VersionMd5Caler::runningDigest_data()
{
    QTest::addColumn<int>("checkType");
    QTest::addColumn<qint64>("startOffset");
    QTest::addColumn<bool>("primed");
    // Each block fed before it is written, and the digest closed at the end by an empty block,
    // as the writer does.
    QTest::addColumn<bool>("fedBeforeWritten");
    QTest::newRow("whole, in order") << 0 << qint64(0) << false << false;
    QTest::newRow("whole, continued at an offset") << 0 << Sizes::FileBlockBytes << false << false;
    // The bytes on disk taken in first: the digest runs on instead of reading the file again.
    QTest::newRow("whole, continued and primed") << 0 << Sizes::FileBlockBytes << true << false;
    QTest::newRow("whole, continued mid-block and primed") << 0 << qint64(700001) << true << false;
    QTest::newRow("partial, in order") << 1 << qint64(0) << false << false;
    QTest::newRow("partial, continued at an offset") << 1 << Sizes::FileBlockBytes << false << false;
    QTest::newRow("partial, continued and primed") << 1 << Sizes::FileBlockBytes << true << false;
    QTest::newRow("whole, fed before written") << 0 << qint64(0) << false << true;
    QTest::newRow("whole, continued, fed before written") << 0 << Sizes::FileBlockBytes << false << true;
    QTest::newRow("partial, fed before written") << 1 << qint64(0) << false << true;
    QTest::newRow("partial, continued, fed before written") << 1 << Sizes::FileBlockBytes << false << true;
}

void tst_VersionMd5Caler::runningDigest()
{
    // A continued download once ended with a digest of its tail only, and was then deleted.
    QFETCH(int, checkType);
    QFETCH(qint64, startOffset);
    QFETCH(bool, primed);
    QFETCH(bool, fedBeforeWritten);
    const qint64 block = Sizes::FileBlockBytes;
    const QByteArray bytes = patternBytes(3 * block + 100);
    const QString path = dir.filePath(QStringLiteral("running.bin"));
    auto file = openWith(path, bytes.left(int(startOffset)), QIODevice::ReadWrite);
    QVERIFY(file);
    auto caler = createMd5Caler(checkType, bytes.size());
    if (primed) {
        caler->primeFromDisk(file, startOffset);
        if (auto whole = std::dynamic_pointer_cast<CalculateAllMd5>(caler))
            QCOMPARE(whole->processedBytes(), startOffset);
    }
    for (qint64 offset = startOffset; offset < bytes.size(); offset += block) {
        const QByteArray chunk = bytes.mid(int(offset), int(block));
        if (fedBeforeWritten)
            caler->addBlock(nullptr, offset, chunk, false);
        QVERIFY(file->seek(offset));
        QCOMPARE(file->write(chunk), qint64(chunk.size()));
        QVERIFY(file->flush());
        if (!fedBeforeWritten)
            caler->addBlock(file, offset, chunk, offset + chunk.size() == bytes.size());
    }
    if (fedBeforeWritten)
        caler->addBlock(file, bytes.size(), QByteArray(), true);
    QVERIFY(caler->isFinished());
    QCOMPARE(caler->getMd5(), checkType == 1 ? partialMd5Hex(bytes) : md5Hex(bytes));
}

void tst_VersionMd5Caler::primingBeyondTheFileFails()
{
    // A partial file shorter than the bytes it is said to hold cannot pass as complete.
    const QByteArray bytes = patternBytes(1000);
    auto file = openWith(dir.filePath(QStringLiteral("short.bin")), bytes.left(400), QIODevice::ReadWrite);
    QVERIFY(file);
    CalculateAllMd5 caler(bytes.size());
    caler.primeFromDisk(file, 500);
    QVERIFY(caler.isFailed());
    QVERIFY(caler.getMd5().isEmpty());
}

QTEST_GUILESS_MAIN(tst_VersionMd5Caler)
#include "tst_versionmd5caler.moc"

void tst_VersionMd5Caler::partialDigestFromBlocks_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QList<int>>("order");
    QTest::addColumn<bool>("fromDisk");
    // Only the blocks the digest takes bytes of are fed, as the writer does.
    QTest::addColumn<bool>("onlyTaken");
    QTest::newRow("one block") << qint64(1000) << QList<int>{0} << false << false;
    QTest::newRow("two blocks, whole file digested") << qint64(1024000) << QList<int>{0, 1} << false << false;
    QTest::newRow("parts, last part across two blocks") << qint64(1024001) << QList<int>{0, 1, 2} << false << false;
    QTest::newRow("parts, a block between them") << qint64(3 * 512000 + 100) << QList<int>{0, 1, 2, 3} << false
                                                 << false;
    QTest::newRow("last block first") << qint64(1500000) << QList<int>{2, 0, 1} << true << false;
    QTest::newRow("first block last") << qint64(1500000) << QList<int>{1, 2, 0} << true << false;
    QTest::newRow("parts, a block between them, only those taken")
        << qint64(3 * 512000 + 100) << QList<int>{0, 1, 2, 3} << false << true;
    QTest::newRow("parts, many blocks between them, only those taken")
        << qint64(10 * 512000 + 7) << QList<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10} << false << true;
    QTest::newRow("parts, last block first, only those taken")
        << qint64(10 * 512000 + 7) << QList<int>{10, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9} << true << true;
}

void tst_VersionMd5Caler::partialDigestFromBlocks()
{
    QFETCH(qint64, size);
    QFETCH(QList<int>, order);
    QFETCH(bool, fromDisk);
    QFETCH(bool, onlyTaken);
    const qint64 block = 512000;
    const QByteArray bytes = patternBytes(size);
    // In order, the digest needs no file: a read of it would fail the digest.
    auto file = fromDisk ? openWith(dir.filePath(QStringLiteral("parts.bin")), bytes, QIODevice::ReadOnly)
                         : std::shared_ptr<QFile>();
    auto caler = std::make_shared<CaculatePartMd5>(size);
    for (int i = 0; i < order.size(); ++i) {
        const qint64 offset = order.at(i) * block;
        const QByteArray chunk = bytes.mid(int(offset), int(block));
        const bool last = i == order.size() - 1;
        if (!onlyTaken || last || caler->takesBytes(offset, chunk.size()))
            caler->addBlock(file, offset, chunk, last);
    }
    QVERIFY(!caler->isFailed());
    QVERIFY(caler->isFinished());
    QCOMPARE(caler->getMd5(), partialMd5Hex(bytes));
    if (!fromDisk)
        QCOMPARE(caler->takenFromBlocks(), qMin<qint64>(size, 2 * block));
}

void tst_VersionMd5Caler::bytesTakenByTheDigest_data()
{
    QTest::addColumn<int>("checkType");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<qint64>("length");
    QTest::addColumn<bool>("taken");
    const qint64 part = Sizes::PartialDigestPartBytes;
    const qint64 size = 3 * part + 100;
    QTest::newRow("partial, first part") << 1 << size << qint64(0) << part << true;
    QTest::newRow("partial, its last byte") << 1 << size << part - 1 << qint64(1) << true;
    QTest::newRow("partial, between the parts") << 1 << size << part << part << false;
    QTest::newRow("partial, up to the last part") << 1 << size << part << size - 2 * part << false;
    QTest::newRow("partial, one byte into the last part") << 1 << size << part << size - 2 * part + 1 << true;
    QTest::newRow("partial, last block") << 1 << size << 3 * part << qint64(100) << true;
    QTest::newRow("partial, whole file digested") << 1 << Sizes::PartialDigestWholeFileBytes << part / 2 << qint64(10)
                                                  << true;
    QTest::newRow("whole, between the parts") << 0 << size << part << part << true;
}

void tst_VersionMd5Caler::bytesTakenByTheDigest()
{
    QFETCH(int, checkType);
    QFETCH(qint64, size);
    QFETCH(qint64, offset);
    QFETCH(qint64, length);
    QFETCH(bool, taken);
    QCOMPARE(createMd5Caler(checkType, size)->takesBytes(offset, length), taken);
}
