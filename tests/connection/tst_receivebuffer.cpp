/*
 * These tests check the ring's wrap-around arithmetic through exact positions, lengths and
 * contents. RingBuffer is driven directly for piecewise reads and writes, and ReceiveBuffer for
 * appending, filling, searching and counting consumed bytes. Most cases first push filler through
 * a small ring so that the data under test starts near the end of the storage and has to continue
 * at its start. Results are then compared both as returned counts and as the bytes read back, so a
 * piece put in the wrong place shows up as well as a wrong total.
 */
#include "nearfield/connection/ReceiveBuffer.h"
#include "nearfield/connection/RingBuffer.h"
#include "nearfield/core/TransferSizes_p.h"

#include <QtTest>

#include <vector>

using namespace Nearfield;

namespace {

QByteArray readAll(RingBuffer &ring)
{
    // The size is taken before reading, because the read consumes the bytes it delivers.
    QByteArray out(int(ring.readableBytes()), '\0');
    // The callback runs once per contiguous piece, so wrapped content arrives in two calls; offset
    // says where each piece belongs in the output.
    ring.read(out.size(), [&out](char *piece, qint64 length, qint64 offset) {
        memcpy(out.data() + offset, piece, size_t(length));
    });
    return out;
}

// A ring of 16 whose positions both stand at 12, empty.
void moveTo12(RingBuffer &ring)
{
    // Positions move only as bytes pass through, hence a write followed by a skip. A failing
    // QCOMPARE here returns from this helper alone, and the calling test carries on.
    QCOMPARE(ring.write(QByteArray(12, 'z').constData(), 12), qint64(12));
    QCOMPARE(ring.skip(12), qint64(12));
}

} // namespace

class tst_ReceiveBuffer : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void wrappingWrite();
    void wrappingRead();
    void fullRing();
    // Qt Test runs a slot ending in _data first, then calls the slot of the same name once for
    // each row it added.
    void peekLeavesRingAsItWas_data();
    void peekLeavesRingAsItWas();
    void nonPositiveCounts();
    void appendKeepsOnlyFreeSpace();
    void fillKeepsWhatWasProduced_data();
    void fillKeepsWhatWasProduced();
    void bufferOperations();
    void indexOfInPlace_data();
    void indexOfInPlace();
};

void tst_ReceiveBuffer::wrappingWrite()
{
    RingBuffer ring(16);
    moveTo12(ring);
    std::vector<std::pair<qint64, qint64>> pieces; // (length, caller offset)
    const qint64 written = ring.write(10, [&pieces](char *, qint64 length, qint64 offset) {
        pieces.emplace_back(length, offset);
    });
    QCOMPARE(written, qint64(10));
    QCOMPARE(pieces.size(), size_t(2));
    // From position 12 only 4 places remain before the end of 16, so 10 bytes split into 4 at
    // caller offset 0 and 6 at caller offset 4. The write position becomes 12 + 10 - 16 = 6.
    QCOMPARE(pieces[0], std::make_pair(qint64(4), qint64(0)));
    QCOMPARE(pieces[1], std::make_pair(qint64(6), qint64(4)));
    QCOMPARE(ring.writePosition(), qint64(6));
    QCOMPARE(ring.readableBytes(), qint64(10));
}

void tst_ReceiveBuffer::wrappingRead()
{
    RingBuffer ring(16);
    moveTo12(ring);
    QCOMPARE(ring.write("0123456789", 10), qint64(10));
    QCOMPARE(readAll(ring), QByteArrayLiteral("0123456789"));
    QCOMPARE(ring.readPosition(), qint64(6));
    QCOMPARE(ring.readableBytes(), qint64(0));
}

void tst_ReceiveBuffer::fullRing()
{
    RingBuffer ring(16);
    moveTo12(ring);
    const QByteArray bytes = QByteArrayLiteral("abcdefghijklmnopqrst");
    // Of 20 bytes offered 16 are kept. The write position has then gone once round, back to the
    // read position, just as in an empty ring, so position equality alone cannot tell full from
    // empty.
    QCOMPARE(ring.write(bytes.constData(), bytes.size()), qint64(16));
    QVERIFY(ring.isFull());
    QCOMPARE(ring.readableBytes(), qint64(16));
    QCOMPARE(ring.writableBytes(), qint64(0));
    QCOMPARE(ring.write("x", 1), qint64(0));

    QCOMPARE(ring.skip(1), qint64(1));
    QVERIFY(!ring.isFull());
    QCOMPARE(ring.readableBytes(), qint64(15));
    QCOMPARE(ring.writableBytes(), qint64(1));
    // Skipping one byte drops "a"; the 15 left are "b" to "p", still in order across the wrap.
    QCOMPARE(readAll(ring), bytes.mid(1, 15));
}

void tst_ReceiveBuffer::peekLeavesRingAsItWas_data()
{
    QTest::addColumn<qint64>("fill");
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<qint64>("count");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray all = QByteArrayLiteral("ABCDEFGHIJKLMNOP");
    // "A" sits at place 12, so offset 2 is place 14: "CD" comes from the end and "EFGHIJ" from the
    // start.
    QTest::newRow("full, across the end") << qint64(16) << qint64(2) << qint64(8) << all.mid(2, 8);
    QTest::newRow("full, whole") << qint64(16) << qint64(0) << qint64(16) << all;
    // Ten bytes are held, so from offset 6 only 4 of the 9 asked for exist.
    QTest::newRow("partial, past the end") << qint64(10) << qint64(6) << qint64(9) << all.mid(6, 4);
    QTest::newRow("offset beyond") << qint64(10) << qint64(12) << qint64(2) << QByteArray();
}

void tst_ReceiveBuffer::peekLeavesRingAsItWas()
{
    QFETCH(qint64, fill);
    QFETCH(qint64, offset);
    QFETCH(qint64, count);
    QFETCH(QByteArray, expected);

    RingBuffer ring(16);
    moveTo12(ring);
    QCOMPARE(ring.write("ABCDEFGHIJKLMNOP", fill), fill);
    const bool full = ring.isFull();
    const qint64 readPos = ring.readPosition();
    const qint64 writePos = ring.writePosition();

    QByteArray out(int(count), '\0');
    const qint64 copied = ring.peek(offset, out.data(), count);
    // A peek may copy fewer bytes than asked, so only the copied part is compared, not the zero
    // padding after it.
    QCOMPARE(out.left(int(copied)), expected);
    QCOMPARE(ring.isFull(), full);
    QCOMPARE(ring.readPosition(), readPos);
    QCOMPARE(ring.writePosition(), writePos);
    QCOMPARE(ring.readableBytes(), fill);
}

void tst_ReceiveBuffer::nonPositiveCounts()
{
    RingBuffer ring(8);
    int calls = 0;
    auto count = [&calls](char *, qint64, qint64) { ++calls; };
    QCOMPARE(ring.write(0, count), qint64(0));
    QCOMPARE(ring.write(-5, count), qint64(0));
    // Bytes are stored first so that the zero results below come from the count asked for, not
    // from an empty ring.
    ring.write("abc", 3);
    QCOMPARE(ring.read(0, count), qint64(0));
    QCOMPARE(ring.read(-1, count), qint64(0));
    QCOMPARE(calls, 0);
    QCOMPARE(ring.readableBytes(), qint64(3));
}

void tst_ReceiveBuffer::appendKeepsOnlyFreeSpace()
{
    ReceiveBuffer buffer(32);
    QCOMPARE(buffer.append(QByteArray(20, 'a')), qint64(20));
    QCOMPARE(buffer.freeSpace(), qint64(12));
    // Only 32 - 20 = 12 bytes fit. The first 12 are kept and the rest refused, which the caller
    // learns from the return value alone.
    QCOMPARE(buffer.append(QByteArray(20, 'b')), qint64(12));
    QVERIFY(buffer.isFull());
    QCOMPARE(buffer.size(), 32);
    QCOMPARE(buffer.copyAll(), QByteArray(20, 'a') + QByteArray(12, 'b'));
    QCOMPARE(buffer.append("c"), qint64(0));
}

void tst_ReceiveBuffer::fillKeepsWhatWasProduced_data()
{
    // A ring of 16 at position 12 holding 2 bytes ("xy"); the producer has `source` to give.
    QTest::addColumn<qint64>("count");
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<qint64>("filled");
    QTest::addColumn<bool>("full");
    // With "xy" at places 12 and 13, two places remain before the end and twelve after it, so 10
    // bytes go in as 2 and then 8.
    QTest::newRow("across the end") << qint64(10) << QByteArrayLiteral("0123456789") << qint64(10) << false;
    QTest::newRow("to full, more asked") << qint64(20) << QByteArray(20, 'f') << qint64(14) << true;
    QTest::newRow("short before the end") << qint64(10) << QByteArrayLiteral("01") << qint64(2) << false;
    // Two bytes fill the places before the end, and the producer then has 4 for the remaining 8;
    // the total must be 6.
    QTest::newRow("short after the end") << qint64(10) << QByteArrayLiteral("012345") << qint64(6) << false;
    QTest::newRow("nothing to give") << qint64(10) << QByteArray() << qint64(0) << false;
}

void tst_ReceiveBuffer::fillKeepsWhatWasProduced()
{
    QFETCH(qint64, count);
    QFETCH(QByteArray, source);
    QFETCH(qint64, filled);
    QFETCH(bool, full);
    ReceiveBuffer buffer(16);
    QCOMPARE(buffer.append(QByteArray(12, 'z')), qint64(12));
    QCOMPARE(buffer.skip(12), qint64(12));
    QCOMPARE(buffer.append("xy", 2), qint64(2));

    qint64 given = 0;
    // The producer may be called for more than one stretch, so given carries its progress between
    // calls. It returns what it really wrote, which may be less than length, or zero.
    const qint64 got = buffer.appendFrom(count, [&](char *destination, qint64 length) {
        const qint64 n = std::min<qint64>(length, source.size() - given);
        memcpy(destination, source.constData() + given, size_t(n));
        given += n;
        return n;
    });
    QCOMPARE(got, filled);
    QCOMPARE(buffer.isFull(), full);
    QCOMPARE(buffer.copyAll(), QByteArrayLiteral("xy") + source.left(int(filled)));
}

void tst_ReceiveBuffer::bufferOperations()
{
    ReceiveBuffer buffer;
    QCOMPARE(buffer.capacity(), Sizes::ReceiveBufferBytes);
    QVERIFY(buffer.isEmpty());
    buffer.append("hello world");
    QCOMPARE(buffer.peek(6, 5), QByteArrayLiteral("world"));
    // A count beyond the content is cut to the 5 bytes that remain, without padding.
    QCOMPARE(buffer.peek(6, 1000), QByteArrayLiteral("world"));
    QCOMPARE(buffer.size(), 11);
    QCOMPARE(buffer.skip(6), qint64(6));
    QCOMPARE(buffer.copyAll(), QByteArrayLiteral("world"));
    buffer.clear();
    QVERIFY(buffer.isEmpty());
    QVERIFY(!buffer.isFull());
    QCOMPARE(buffer.freeSpace(), Sizes::ReceiveBufferBytes);
    QVERIFY(buffer.copyAll().isEmpty());
}

void tst_ReceiveBuffer::indexOfInPlace_data()
{
    // A ring of 16 whose read position stands at `start`, holding `content`.
    QTest::addColumn<int>("start");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<qint64>("from");
    QTest::addColumn<qint64>("index");
    const QByteArray magic = QByteArray::fromHex("5b837900");
    QTest::newRow("at the front") << 0 << magic + "abc" << qint64(0) << qint64(0);
    // Partial matches begin at 0 and 1; the second fails only on its fourth byte, and the search
    // must still find the match at 4.
    QTest::newRow("after near misses") << 0 << QByteArray::fromHex("5b5b83795b8379005b") << qint64(0) << qint64(4);
    QTest::newRow("across the ring's end") << 14 << QByteArray("xy") + magic + "z" << qint64(0) << qint64(2);
    // "abcd" fills places 11 to 14, so the pattern's first byte lies at 15 and the other three at
    // 0 to 2.
    QTest::newRow("first byte at the last place") << 11 << QByteArray("abcd") + magic << qint64(0) << qint64(4);
    QTest::newRow("from skips an earlier one") << 5 << magic + "q" + magic << qint64(1) << qint64(5);
    // Three pattern bytes end the content. The search must not complete the match with a place
    // that holds no readable byte.
    QTest::newRow("cut at the end") << 9 << QByteArray("abcdef") + magic.left(3) << qint64(0) << qint64(-1);
    QTest::newRow("from beyond the content") << 0 << magic << qint64(1) << qint64(-1);
    // The content starts at 7 and fills all 16 places, so the match lies at 3 to 6, ending just
    // before the read position.
    QTest::newRow("full ring") << 7 << QByteArray(12, 'w') + magic << qint64(0) << qint64(12);
}

void tst_ReceiveBuffer::indexOfInPlace()
{
    QFETCH(int, start);
    QFETCH(QByteArray, content);
    QFETCH(qint64, from);
    QFETCH(qint64, index);
    ReceiveBuffer buffer(16);
    buffer.append(QByteArray(start, 'z'));
    // Skipping the filler sets the read position and also counts as consumed. Indexes are relative
    // to the read position, not to the storage.
    buffer.skip(start);
    QCOMPARE(buffer.append(content), qint64(content.size()));
    QCOMPARE(buffer.consumed(), qint64(start));

    QCOMPARE(buffer.indexOf(QByteArray::fromHex("5b837900"), from), index);
    QCOMPARE(buffer.copyAll(), content);
    buffer.clear();
    // Clearing counts the discarded bytes as consumed. The count does not wrap with the ring: the
    // full-ring row ends at 7 + 16 = 23.
    QCOMPARE(buffer.consumed(), qint64(start + content.size()));
}

QTEST_GUILESS_MAIN(tst_ReceiveBuffer)
#include "tst_receivebuffer.moc"
