#include "nearfield/connection/AdaptPackageFactory.h"
#include "nearfield/connection/BlockAdaptDataPackage.h"
#include "nearfield/connection/NearfieldFrameCodec.h"
#include "nearfield/connection/NearfieldPackage.h"
#include "nearfield/connection/NearfieldProtocolAdapt.h"
#include "nearfield/connection/ReceiveBuffer.h"
#include "nearfield/core/TransferSizes_p.h"

#include "PlainFrames.h"

#include <QDataStream>
#include <QRandomGenerator>
#include <QtTest>

#include <limits>

using namespace Nearfield;

namespace {

QByteArray header(qint32 bodyLength, quint16 headerLength = 21, quint32 magic = PackageMagic)
{
    QByteArray out;
    QDataStream stream(&out, QIODevice::WriteOnly);
    stream << magic << quint8(1) << headerLength << bodyLength << qint64(7) << qint8(1) << quint8(2);
    return out;
}

// Reads plain frames and remembers the exact bytes it was handed.
class PlainUnPacker : public UnPackProcesser
{
public:
    bool unPack(const QByteArray &input, const std::shared_ptr<BasePackage> &package) override
    {
        inputs.append(input);
        return unpackPlainFrame(input, package);
    }
    QList<QByteArray> inputs;
};

// What the receive state machine does with the adapter, minus the thread: find, size, cut.
struct FrameCutter
{
    enum Outcome { Waiting, Error };

    explicit FrameCutter(qint64 capacity = ReceiveBufferSize)
        : buffer(capacity)
        , adapt(std::unique_ptr<UnPackProcesser>(unpacker = new PlainUnPacker))
    {
    }

    // Cuts every complete frame; answers why it stopped.
    Outcome feed(const QByteArray &bytes)
    {
        if (!bytes.isEmpty())
            buffer.append(bytes);
        for (;;) {
            qint64 offset = 0;
            const int magic = adapt.findMagic(&buffer, offset);
            if (magic == NearfieldFrameCodec::MagicMissing) {
                buffer.clear();
                return Waiting;
            }
            if (magic == NearfieldFrameCodec::MagicWait)
                return Waiting;
            buffer.skip(offset);
            const qint64 size = adapt.packageSize(&buffer);
            if (size < 0)
                return Error;
            if (size == 0 || buffer.size() < size)
                return Waiting;
            packages.append(std::dynamic_pointer_cast<NearfieldPackage>(adapt.unpack(&buffer)));
            buffer.skip(size);
        }
    }

    ReceiveBuffer buffer;
    PlainUnPacker *unpacker = nullptr;
    NearfieldProtocolAdapt adapt;
    QList<std::shared_ptr<NearfieldPackage>> packages;
};

QByteArray payloadOf(const std::shared_ptr<NearfieldPackage> &package)
{
    auto body = std::dynamic_pointer_cast<AdaptDataPackage>(package ? package->getAdaptPackage() : nullptr);
    return body ? body->getData() : QByteArray();
}

} // namespace

class tst_Framing : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void findMagic_data();
    void findMagic();
    void frameSize_data();
    void frameSize();
    void adapterPackageSize_data();
    void adapterPackageSize();
    void name();

    void splitFrame();
    void severalFramesInOneRead();
    void garbageBeforeMagic();
    void unpackSeesOnlyItsFrame();
    void largestFrameFits();
    void mutatedFrames();
    void fileBlocksThroughTheRing();
    void searchGoesOnWhereItStopped();
};

void tst_Framing::findMagic_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("result");
    QTest::addColumn<qint64>("offset");

    QTest::newRow("three bytes wait") << QByteArray::fromHex("5b8379") << 2 << qint64(-1);
    QTest::newRow("1000 bytes without magic") << QByteArray(1000, '\x5b') << 1 << qint64(-1);
    QTest::newRow("one byte before") << QByteArray::fromHex("aa5b83790001") << 0 << qint64(1);
    QTest::newRow("at the front") << QByteArray::fromHex("5b837900") << 0 << qint64(0);
    QTest::newRow("first of two") << QByteArray::fromHex("00005b8379005b837900") << 0 << qint64(2);
    QTest::newRow("magic cut at the end") << QByteArray::fromHex("aabbcc5b8379") << 1 << qint64(-1);
}

void tst_Framing::findMagic()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, result);
    QFETCH(qint64, offset);

    qint64 found = -1;
    QCOMPARE(int(NearfieldFrameCodec::findMagic(bytes, found)), result);
    QCOMPARE(found, offset);

    // The adapter over a buffer gives the same answers.
    ReceiveBuffer buffer;
    buffer.append(bytes);
    NearfieldProtocolAdapt adapt(nullptr);
    found = -1;
    QCOMPARE(adapt.findMagic(&buffer, found), result);
    QCOMPARE(found, offset);
    QCOMPARE(buffer.copyAll(), bytes);
}

void tst_Framing::frameSize_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("status");
    QTest::addColumn<qint64>("size");

    const int ready = NearfieldFrameCodec::FrameSize::Ready;
    const int more = NearfieldFrameCodec::FrameSize::NeedMore;
    const int error = NearfieldFrameCodec::FrameSize::ProtocolError;
    QTest::newRow("20 bytes wait") << header(100).left(20) << more << qint64(0);
    QTest::newRow("100 body bytes") << header(100) << ready << qint64(121);
    QTest::newRow("no body") << header(0) << ready << qint64(21);
    QTest::newRow("largest that fits") << header(Sizes::ReceiveBufferBytes - 21) << ready << Sizes::ReceiveBufferBytes;
    QTest::newRow("one byte too large") << header(Sizes::ReceiveBufferBytes - 20) << error << qint64(0);
    QTest::newRow("announces 2 GiB") << header(std::numeric_limits<qint32>::max()) << error << qint64(0);
    QTest::newRow("negative body length") << header(-1) << error << qint64(0);
    QTest::newRow("body length -21") << header(-21) << error << qint64(0);
    QTest::newRow("most negative body length") << header(std::numeric_limits<qint32>::min()) << error << qint64(0);
    QTest::newRow("header length 25") << header(4, 25) << error << qint64(0);
    QTest::newRow("header length 20") << header(4, 20) << error << qint64(0);
    QTest::newRow("header length 0") << header(4, 0) << error << qint64(0);
    QTest::newRow("wrong magic") << header(4, 21, 0x5b837901) << error << qint64(0);
}

void tst_Framing::frameSize()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, status);
    QFETCH(qint64, size);

    const auto frame = NearfieldFrameCodec::frameSize(bytes, ReceiveBufferSize);
    QCOMPARE(int(frame.status), status);
    QCOMPARE(frame.size, size);
    QCOMPARE(frame.error.isEmpty(), status != NearfieldFrameCodec::FrameSize::ProtocolError);
}

void tst_Framing::adapterPackageSize_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<qint64>("size");

    QTest::newRow("empty") << QByteArray() << qint64(0);
    QTest::newRow("20 bytes") << header(100).left(20) << qint64(0);
    QTest::newRow("100 body bytes") << header(100) << qint64(121);
    QTest::newRow("trailing bytes ignored") << header(3) + "abcdefgh" << qint64(24);
    QTest::newRow("2 GiB") << header(std::numeric_limits<qint32>::max()) << IProtocolAdapt::ProtocolError;
    QTest::newRow("negative") << header(-5) << IProtocolAdapt::ProtocolError;
    QTest::newRow("header length 25") << header(100, 25) << IProtocolAdapt::ProtocolError;
}

void tst_Framing::adapterPackageSize()
{
    // Guards against a frame that can never fit being waited for for ever: it must be an error.
    QFETCH(QByteArray, bytes);
    QFETCH(qint64, size);
    ReceiveBuffer buffer;
    buffer.append(bytes);
    NearfieldProtocolAdapt adapt(nullptr);
    QCOMPARE(adapt.packageSize(&buffer), size);
    QCOMPARE(adapt.packageSize(nullptr), qint64(0));
}

void tst_Framing::name()
{
    NearfieldProtocolAdapt adapt(nullptr);
    QCOMPARE(adapt.name(), QStringLiteral("NearFieldProtocol"));
}

void tst_Framing::splitFrame()
{
    const QByteArray frame = messageFrame(11, QByteArrayLiteral("split across reads"));
    FrameCutter cutter;
    QCOMPARE(cutter.feed(frame.left(7)), FrameCutter::Waiting);
    QCOMPARE(cutter.feed(frame.mid(7, 7)), FrameCutter::Waiting);
    QVERIFY(cutter.packages.isEmpty());
    QCOMPARE(cutter.feed(frame.mid(14)), FrameCutter::Waiting);
    QCOMPARE(cutter.packages.size(), 1);
    QCOMPARE(cutter.packages[0]->taskId(), qint64(11));
    QCOMPARE(payloadOf(cutter.packages[0]), QByteArrayLiteral("split across reads"));
    QVERIFY(cutter.buffer.isEmpty());
}

void tst_Framing::severalFramesInOneRead()
{
    FrameCutter cutter;
    cutter.feed(messageFrame(1, "one") + messageFrame(2, "") + messageFrame(3, "three") + messageFrame(4, "fo"));
    QCOMPARE(cutter.packages.size(), 4);
    QCOMPARE(cutter.packages[0]->taskId(), qint64(1));
    QCOMPARE(payloadOf(cutter.packages[0]), QByteArrayLiteral("one"));
    QCOMPARE(payloadOf(cutter.packages[1]), QByteArray());
    QCOMPARE(payloadOf(cutter.packages[2]), QByteArrayLiteral("three"));
    QCOMPARE(cutter.packages[3]->taskId(), qint64(4));
    QVERIFY(cutter.buffer.isEmpty());
}

void tst_Framing::garbageBeforeMagic()
{
    FrameCutter cutter;
    cutter.feed(QByteArray(10, '\x5b') + messageFrame(5, "after garbage"));
    QCOMPARE(cutter.packages.size(), 1);
    QCOMPARE(payloadOf(cutter.packages[0]), QByteArrayLiteral("after garbage"));

    cutter.feed(QByteArray(1000, 'g'));
    QVERIFY(cutter.buffer.isEmpty());
    cutter.feed(messageFrame(6, "later"));
    QCOMPARE(cutter.packages.size(), 2);
    QCOMPARE(payloadOf(cutter.packages[1]), QByteArrayLiteral("later"));
}

void tst_Framing::unpackSeesOnlyItsFrame()
{
    // Guards the unpacker against reading into the next frame or the rest of the buffer.
    const QByteArray first = messageFrame(1, "first");
    FrameCutter cutter;
    cutter.feed(first + messageFrame(2, "second").left(30));
    QCOMPARE(cutter.unpacker->inputs.size(), 1);
    QCOMPARE(cutter.unpacker->inputs[0], first);

    // A body that lies about its payload inside an honest frame comes out without a body.
    QByteArray lying = first;
    lying[21 + 5] = char(0x40); // payload length 64 where 5 bytes follow
    cutter.buffer.clear();
    cutter.feed(lying);
    QCOMPARE(cutter.packages.size(), 2);
    QVERIFY(cutter.packages[1]);
    QVERIFY(!cutter.packages[1]->getAdaptPackage());
}

void tst_Framing::largestFrameFits()
{
    const QByteArray payload(Sizes::ReceiveBufferBytes - 21 - 8, 'p');
    const QByteArray frame = messageFrame(9, payload);
    QCOMPARE(frame.size(), Sizes::ReceiveBufferBytes);
    FrameCutter cutter;
    cutter.feed(frame);
    QCOMPARE(cutter.packages.size(), 1);
    QCOMPARE(payloadOf(cutter.packages[0]), payload);

    QCOMPARE(cutter.feed(header(Sizes::ReceiveBufferBytes - 20)), FrameCutter::Error);
}

void tst_Framing::mutatedFrames()
{
    // Guards every length check at once: corrupted frames, cut anywhere, must neither crash nor
    // read outside their bytes (the sanitizer run makes the latter visible).
    QRandomGenerator random(20171105);
    BlockAdaptDataPackage block;
    block.setAdaptType(AdaptType::StreamBlock);
    block.setData(QByteArray(40, 'b'));
    QByteArray blockBody;
    QDataStream blockStream(&blockBody, QIODevice::WriteOnly);
    block.write(blockStream);
    const QByteArray blockFrame = header(blockBody.size()) + blockBody;
    const QByteArray samples[] = {messageFrame(1, "sample payload"), blockFrame};

    FrameCutter cutter(4096);
    for (int round = 0; round < 2000; ++round) {
        QByteArray bytes = samples[round % 2];
        const int flips = 1 + int(random.bounded(4));
        for (int i = 0; i < flips; ++i)
            bytes[int(random.bounded(bytes.size()))] = char(random.bounded(256));
        bytes.truncate(int(random.bounded(bytes.size() + 1)));
        if (cutter.feed(bytes) == FrameCutter::Error)
            cutter.buffer.clear();
        QVERIFY(cutter.buffer.size() <= 4096);
    }
    QVERIFY(!cutter.packages.isEmpty());
}

void tst_Framing::fileBlocksThroughTheRing()
{
    // Three whole blocks in reads of 64 KiB: the third frame wraps around the
    // end of the 1 MiB ring, and each must come out whole and in order.
    QByteArray stream;
    for (int i = 0; i < 3; ++i) {
        BlockAdaptDataPackage block;
        block.setAdaptType(AdaptType::StreamBlock);
        NearFileInfo info;
        info.ownerId = QStringLiteral("1001");
        info.fileId = QStringLiteral("2002");
        info.fileOffset = qint64(i) * Sizes::FileBlockBytes;
        block.setFileInfo(info);
        block.setData(QByteArray(Sizes::FileBlockBytes, char('a' + i)));
        QByteArray body;
        QDataStream bodyStream(&body, QIODevice::WriteOnly);
        block.write(bodyStream);
        stream += header(body.size()) + body;
    }
    FrameCutter cutter;
    for (int at = 0; at < stream.size(); at += 65536) {
        QCOMPARE(cutter.feed(stream.mid(at, 65536)), FrameCutter::Waiting);
        QVERIFY(cutter.buffer.size() <= Sizes::ReceiveBufferBytes);
    }
    QCOMPARE(cutter.packages.size(), 3);
    for (int i = 0; i < 3; ++i) {
        auto block = std::dynamic_pointer_cast<BlockAdaptDataPackage>(cutter.packages[i]->getAdaptPackage());
        QVERIFY(block);
        QCOMPARE(block->getFileInfo().fileOffset, qint64(i) * Sizes::FileBlockBytes);
        QCOMPARE(block->getFileInfo().ownerId, QStringLiteral("1001"));
        QCOMPARE(block->getData(), QByteArray(Sizes::FileBlockBytes, char('a' + i)));
    }
    QVERIFY(cutter.buffer.isEmpty());
}

void tst_Framing::searchGoesOnWhereItStopped()
{
    // Bytes a search has passed are not searched again, yet a magic that straddles what was
    // searched and what arrived later is still found.
    const QByteArray magic = NearfieldFrameCodec::magicBytes();
    ReceiveBuffer buffer;
    NearfieldProtocolAdapt adapt(nullptr);
    buffer.append(QByteArray(1000, 'g') + magic.left(2));
    qint64 offset = -1;
    QCOMPARE(adapt.findMagic(&buffer, offset), int(NearfieldFrameCodec::MagicMissing));

    buffer.append(magic.mid(2) + "tail");
    QCOMPARE(adapt.findMagic(&buffer, offset), int(NearfieldFrameCodec::MagicFound));
    QCOMPARE(offset, qint64(1000));

    // After the front was dropped the remembered place moves with it.
    buffer.skip(offset + 4);
    buffer.append(QByteArray("xx") + magic);
    QCOMPARE(adapt.findMagic(&buffer, offset), int(NearfieldFrameCodec::MagicFound));
    QCOMPARE(offset, qint64(6));
}

QTEST_GUILESS_MAIN(tst_Framing)
#include "tst_framing.moc"
