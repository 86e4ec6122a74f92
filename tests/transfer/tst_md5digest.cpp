/*
 * Checks Md5Digest on ranges held in memory, then checks the partial digest that VersionMd5Caler
 * makes of a file. Both tests fill their data from pattern(), and they share expected values for
 * one byte, one part and 1024001 bytes, so the file digest is tied to the plain digest over the
 * same ranges. A caler is fed in two ways, by calculate() on an open file or by addBlock() in
 * rising order with the last block flagged, and both must give the same value.
 */
#include "nearfield/core/TransferSizes_p.h"
#include "nearfield/transfer/Md5Digest.h"
#include "nearfield/transfer/VersionMd5Caler.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace Nearfield;

namespace {

// Not a repeat of 256, so that a range taken from the wrong offset gives another value.
QByteArray pattern(qint64 size)
{
    // The loop below writes each byte, so the array can start uninitialised. The size is cast to
    // int, which limits a pattern to what an int can count.
    QByteArray bytes(int(size), Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        bytes[int(i)] = char((i * 31 + 7) % 251);
    return bytes;
}

using Ranges = QVector<QPair<qint64, qint64>>;

} // namespace

// Lets a QVariant carry the ranges from the data table to QFETCH. The alias is needed too: the
// comma in QPair<qint64, qint64> would split the macro's argument.
Q_DECLARE_METATYPE(Ranges)

// The values below come from another MD5 than the library's, over pattern().
class tst_Md5Digest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void knownValues_data();
    void knownValues();
    void partialDigestOfFile_data();
    void partialDigestOfFile();

private:
    // Shared by the rows of partialDigestOfFile and removed together with its files when the test
    // object goes.
    QTemporaryDir dir;
};

void tst_Md5Digest::knownValues_data()
{
    QTest::addColumn<qint64>("size");
    // The ranges of pattern(size) hashed one after another.
    QTest::addColumn<Ranges>("ranges");
    // Bytes per addData call; 0 for each range at once.
    QTest::addColumn<int>("piece");
    // hex() after each call, which must not end the digest.
    QTest::addColumn<bool>("peek");
    QTest::addColumn<QString>("expected");

    const qint64 part = Sizes::PartialDigestPartBytes;
    const QString empty = QStringLiteral("d41d8cd98f00b204e9800998ecf8427e");
    const QString firstPart = QStringLiteral("6a999049ff98064d9ffdf7f4a11e62a6");
    const QString firstAndLast = QStringLiteral("e14a6c643629fd8cea261360d444b568");
    QTest::newRow("empty") << qint64(0) << Ranges{} << 0 << false << empty;
    // A range of length 0 still makes one addData call, which must leave the digest at the value
    // for no input.
    QTest::newRow("empty range") << qint64(10) << Ranges{{4, 0}} << 0 << true << empty;
    QTest::newRow("one byte") << qint64(1) << Ranges{{0, 1}} << 0 << false << QStringLiteral("89e74e640b8c46257a29de0616794d5d");
    QTest::newRow("one part") << part << Ranges{{0, part}} << 0 << false << firstPart;
    // 4093 is 63 MD5 blocks of 64 bytes plus 61, so calls end inside a block and the digest has to
    // carry the rest over to the next call.
    QTest::newRow("one part in odd pieces") << part << Ranges{{0, part}} << 4093 << true << firstPart;
    QTest::newRow("one past a part") << part + 1 << Ranges{{0, part + 1}} << 0 << false
                                     << QStringLiteral("b85fd99e3a3e14ae30f9297e5093db93");
    QTest::newRow("first and last of 1024001") << qint64(1024001) << Ranges{{0, part}, {1024001 - part, part}} << 0 << false
                                               << firstAndLast;
    // The cut at 300000 falls 32 bytes into an MD5 block (4687 * 64 = 299968). With pieces of
    // 65536 the first range ends in a short piece of 37856 bytes.
    QTest::newRow("first and last of 1024001, split at a block") << qint64(1024001)
                                                                 << Ranges{{0, 300000}, {300000, part - 300000}, {1024001 - part, part}}
                                                                 << 65536 << true << firstAndLast;
}

void tst_Md5Digest::knownValues()
{
    QFETCH(qint64, size);
    QFETCH(Ranges, ranges);
    QFETCH(int, piece);
    QFETCH(bool, peek);
    QFETCH(QString, expected);

    const QByteArray bytes = pattern(size);
    Md5Digest digest;
    for (const auto &range : ranges) {
        qint64 at = range.first;
        const qint64 end = range.first + range.second;
        // The body runs before the test so that an empty range reaches addData once as well.
        do {
            const qint64 length = piece > 0 ? qMin<qint64>(piece, end - at) : end - at;
            digest.addData(bytes.constData() + at, std::size_t(length));
            at += length;
            if (peek)
                QCOMPARE(digest.hex().size(), 32);
        } while (at < end);
    }
    QCOMPARE(digest.hex(), expected);
    // Asked twice because reading the value must not change it.
    QCOMPARE(digest.hex(), expected);

    digest.reset();
    QCOMPARE(digest.hex(), QStringLiteral("d41d8cd98f00b204e9800998ecf8427e"));
    // hexOf takes one run of bytes, so it is compared only where the row is a single range from
    // offset 0.
    if (ranges.size() == 1 && ranges.first().first == 0)
        QCOMPARE(Md5Digest::hexOf(bytes.left(int(ranges.first().second))), expected);
}

void tst_Md5Digest::partialDigestOfFile_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("expected");
    QTest::newRow("empty") << qint64(0) << QStringLiteral("d41d8cd98f00b204e9800998ecf8427e");
    QTest::newRow("one byte") << qint64(1) << QStringLiteral("89e74e640b8c46257a29de0616794d5d");
    QTest::newRow("one part") << Sizes::PartialDigestPartBytes << QStringLiteral("6a999049ff98064d9ffdf7f4a11e62a6");
    QTest::newRow("1024001") << qint64(1024001) << QStringLiteral("e14a6c643629fd8cea261360d444b568");
    QTest::newRow("16 MiB") << qint64(16777216) << QStringLiteral("776da56a8413a97acb1434b65765321d");
}

// The partial digest the request carries keeps its value, from disk and from blocks.
void tst_Md5Digest::partialDigestOfFile()
{
    QFETCH(qint64, size);
    QFETCH(QString, expected);
    QVERIFY(dir.isValid());

    const QByteArray bytes = pattern(size);
    // The size is part of the name, which gives each row a file of its own in the shared
    // directory.
    const QString path = dir.filePath(QStringLiteral("file-%1").arg(size));
    {
        // The inner scope closes the file, and so flushes it, before it is opened again for
        // reading.
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        QCOMPARE(out.write(bytes), qint64(bytes.size()));
    }
    auto file = std::make_shared<QFile>(path);
    QVERIFY(file->open(QIODevice::ReadOnly));

    const std::shared_ptr<VersionMd5Caler> fromDisk = createMd5Caler(1, size);
    fromDisk->calculate(file);
    QVERIFY(fromDisk->isFinished());
    QCOMPARE(fromDisk->getMd5(), expected);

    const std::shared_ptr<VersionMd5Caler> fromBlocks = createMd5Caler(1, size);
    const qint64 block = Sizes::FileBlockBytes;
    // The last argument of addBlock is true only for the block that reaches the end of the file.
    for (qint64 at = 0; at < size; at += block) {
        const qint64 length = qMin(block, size - at);
        fromBlocks->addBlock(file, at, bytes.mid(int(at), int(length)), at + length == size);
    }
    // An empty file never enters the loop, so its one final block is sent by hand; without it the
    // caler would never be told that the data has ended.
    if (size == 0)
        fromBlocks->addBlock(file, 0, QByteArray(), true);
    QVERIFY(fromBlocks->isFinished());
    QCOMPARE(fromBlocks->getMd5(), expected);
}

QTEST_GUILESS_MAIN(tst_Md5Digest)
#include "tst_md5digest.moc"
