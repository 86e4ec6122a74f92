/*
 * Checks how WrittenRanges merges written byte blocks and how far the data reaches without a gap.
 * One table-driven test feeds each row's blocks in order to a fresh object, then compares the
 * contiguous end and the range count. A second test adds blocks that can never merge until one is
 * refused.
 */
#include "nearfield/transfer/WrittenRanges.h"

#include <QtTest>

using namespace Nearfield;

using Ranges = QList<QPair<qint64, qint64>>;
// Lets QVariant hold the type, which addColumn and QFETCH need; the alias also keeps the
// template's comma out of the macro argument.
Q_DECLARE_METATYPE(Ranges)

class tst_WrittenRanges : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void contiguousEnd_data();
    void contiguousEnd();
    void scatteredBlocksAreBounded();
};

void tst_WrittenRanges::contiguousEnd_data()
{
    QTest::addColumn<qint64>("prefix");
    QTest::addColumn<Ranges>("blocks");
    QTest::addColumn<qint64>("reached");
    QTest::addColumn<int>("rangeCount");
    QTest::newRow("in order") << qint64(0) << Ranges{{0, 10}, {10, 20}, {20, 25}} << qint64(25) << 1;
    QTest::newRow("end first") << qint64(0) << Ranges{{0, 10}, {20, 25}} << qint64(10) << 2;
    QTest::newRow("gap filled") << qint64(0) << Ranges{{20, 25}, {0, 10}, {10, 20}} << qint64(25) << 1;
    // Bytes 5 to 24 are kept as one range, but byte 0 is absent, so the end stays at 0.
    QTest::newRow("nothing from 0") << qint64(0) << Ranges{{5, 25}} << qint64(0) << 1;
    QTest::newRow("overlap and repeat") << qint64(0) << Ranges{{0, 10}, {5, 15}, {0, 10}, {14, 30}} << qint64(30) << 1;
    QTest::newRow("one range swallows others") << qint64(0) << Ranges{{3, 4}, {6, 7}, {9, 10}, {0, 12}} << qint64(12) << 1;
    QTest::newRow("continued") << qint64(1024000) << Ranges{{1024000, 1536000}} << qint64(1536000) << 1;
    // Zero-length blocks must be accepted yet leave no range behind.
    QTest::newRow("empty block") << qint64(0) << Ranges{{0, 0}, {4, 4}} << qint64(0) << 0;
}

void tst_WrittenRanges::contiguousEnd()
{
    QFETCH(qint64, prefix);
    QFETCH(Ranges, blocks);
    QFETCH(qint64, reached);
    QFETCH(int, rangeCount);
    WrittenRanges written(prefix);
    for (const auto &block : blocks)
        QVERIFY(written.add(block.first, block.second));
    QCOMPARE(written.contiguousEnd(), reached);
    QCOMPARE(written.rangeCount(), rangeCount);
}

void tst_WrittenRanges::scatteredBlocksAreBounded()
{
    // One-byte blocks with a gap between each, as a peer would send to grow the ranges.
    WrittenRanges written;
    int accepted = 0;
    // Gives [1, 2), [3, 4) and so on; the factor of 10 ends the loop even if add() never refuses.
    for (qint64 i = 0; i < 10 * WrittenRanges::maxRanges && written.add(2 * i + 1, 2 * i + 2); ++i)
        ++accepted;
    QCOMPARE(accepted, WrittenRanges::maxRanges);
    QCOMPARE(written.contiguousEnd(), qint64(0));
}

QTEST_GUILESS_MAIN(tst_WrittenRanges)
#include "tst_writtenranges.moc"
