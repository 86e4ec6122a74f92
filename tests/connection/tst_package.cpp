#include "nearfield/connection/AdaptDataPackage.h"
#include "nearfield/connection/AdaptPackageFactory.h"
#include "nearfield/connection/BlockAdaptDataPackage.h"
#include "nearfield/connection/NearfieldPackage.h"
#include "nearfield/connection/NearfieldProtocol.h"
#include "nearfield/core/TransferSizes_p.h"

#include <QDataStream>
#include <QtTest>

#include <limits>

using namespace Nearfield;

namespace {

QByteArray writeHeaderBytes(const NearfieldPackage &package, qint32 bodyLength)
{
    QByteArray out;
    QDataStream stream(&out, QIODevice::WriteOnly);
    package.writeHeader(stream, bodyLength);
    return out;
}

QByteArray writeBodyBytes(const AdaptDataPackage &body)
{
    QByteArray out;
    QDataStream stream(&out, QIODevice::WriteOnly);
    body.write(stream);
    return out;
}

// A header as a peer would send it, with every byte chosen by the test.
QByteArray rawHeader(quint16 headerLength, qint32 bodyLength, qint64 taskId, quint8 type, quint8 marker)
{
    QByteArray out;
    QDataStream stream(&out, QIODevice::WriteOnly);
    stream << PackageMagic << quint8(1) << headerLength << bodyLength << taskId << type << marker;
    return out;
}

// A body as a peer would send it: fixed header fields, extra header bytes, then the payload.
QByteArray rawBody(quint8 type, qint32 payloadLength, quint16 headerLength, const QByteArray &rest)
{
    QByteArray out;
    QDataStream stream(&out, QIODevice::WriteOnly);
    stream << quint8(2) << type << payloadLength << headerLength;
    stream.writeRawData(rest.constData(), rest.size());
    return out;
}

} // namespace

class tst_Package : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void goldenHeader_data();
    void goldenHeader();
    void goldenMessageBody();
    void goldenBlockBody();
    void emptyPayloadSizes();
    void noneBodyWritesNothing();

    void readHeader_data();
    void readHeader();
    void readHeaderShort();

    void factory_data();
    void factory();
    void bodyHeaderLength_data();
    void bodyHeaderLength();
    void hostileBody_data();
    void hostileBody();
    void blockIds_data();
    void blockIds();

    void toInt64_data();
    void toInt64();
    void priorityOrder_data();
    void priorityOrder();
    void resets();
    void cancelFlag();
};

void tst_Package::goldenHeader_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<qint64>("taskId");
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<qint32>("bodyLength");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("common encrypted") << int(ProtocolType::Common) << qint64(0x0102030405060708) << true << 0
                                      << QByteArray::fromHex("5b837900" "01" "0015" "00000000" "0102030405060708" "01" "01");
    QTest::newRow("ping plain") << int(ProtocolType::Ping) << qint64(-2) << false << 14
                                << QByteArray::fromHex("5b837900" "01" "0015" "0000000e" "fffffffffffffffe" "fd" "02");
    QTest::newRow("ack large body") << int(ProtocolType::Ack) << qint64(42) << true << 0x000fffeb
                                    << QByteArray::fromHex("5b837900" "01" "0015" "000fffeb" "000000000000002a" "02" "01");
}

void tst_Package::goldenHeader()
{
    QFETCH(int, type);
    QFETCH(qint64, taskId);
    QFETCH(bool, encrypted);
    QFETCH(qint32, bodyLength);
    QFETCH(QByteArray, expected);

    NearfieldPackage package;
    package.setHeaderType(ProtocolType(type));
    package.setTaskId(taskId);
    package.setEncrypted(encrypted);
    const QByteArray bytes = writeHeaderBytes(package, bodyLength);
    QCOMPARE(bytes.size(), 21);
    QCOMPARE(bytes.toHex(), expected.toHex());

    NearfieldPackage read;
    QDataStream stream(bytes);
    QVERIFY(read.readHeader(stream));
    QCOMPARE(int(read.getHeaderType()), type);
    QCOMPARE(read.taskId(), taskId);
    QCOMPARE(read.isEncrypted(), encrypted);
    QCOMPARE(read.getBodyLength(), bodyLength);
    QCOMPARE(read.getHeaderLength(), quint16(21));
}

void tst_Package::goldenMessageBody()
{
    AdaptDataPackage body;
    body.setAdaptType(AdaptType::Message);
    body.setData(QByteArrayLiteral("{\"a\":1}"));
    const QByteArray expected = QByteArray::fromHex("02" "01" "00000007" "0008") + QByteArrayLiteral("{\"a\":1}");
    const QByteArray bytes = writeBodyBytes(body);
    QCOMPARE(bytes.toHex(), expected.toHex());
    QCOMPARE(body.totalSize(), qint64(bytes.size()));

    const auto result = AdaptPackageFactory::createAdaptPackage(ProtocolType::Common, bytes);
    QCOMPARE(result.type, AdaptType::Message);
    QVERIFY(result.body);
    QVERIFY(!qobject_cast<BlockAdaptDataPackage *>(result.body.get()));
    QCOMPARE(result.body->getData(), body.getData());
    QCOMPARE(result.body->getVersion(), quint8(2));
    QCOMPARE(result.body->getHeaderLength(), quint16(8));
}

void tst_Package::goldenBlockBody()
{
    BlockAdaptDataPackage body;
    body.setAdaptType(AdaptType::StreamBlock);
    NearFileInfo info;
    info.ownerId = QStringLiteral("123");
    info.fileId = QStringLiteral("-12");
    info.fileOffset = Sizes::FileBlockBytes;
    body.setFileInfo(info);
    body.setData(QByteArrayLiteral("abc"));
    const QByteArray expected = QByteArray::fromHex("02" "02" "00000003" "0020"
                                                    "000000000000007b" "fffffffffffffff4" "000000000007d000" "616263");
    const QByteArray bytes = writeBodyBytes(body);
    QCOMPARE(bytes.toHex(), expected.toHex());
    QCOMPARE(body.totalSize(), qint64(35));

    const auto result = AdaptPackageFactory::createAdaptPackage(ProtocolType::Common, bytes);
    QCOMPARE(result.type, AdaptType::StreamBlock);
    auto *block = qobject_cast<BlockAdaptDataPackage *>(result.body.get());
    QVERIFY(block);
    QCOMPARE(block->getFileInfo().ownerId, QStringLiteral("123"));
    QCOMPARE(block->getFileInfo().fileId, QStringLiteral("-12"));
    QCOMPARE(block->getFileInfo().fileOffset, Sizes::FileBlockBytes);
    QCOMPARE(block->getData(), QByteArrayLiteral("abc"));
}

void tst_Package::emptyPayloadSizes()
{
    AdaptDataPackage plain;
    plain.setAdaptType(AdaptType::Message);
    QCOMPARE(writeBodyBytes(plain).size(), 8);
    QCOMPARE(plain.totalSize(), qint64(8));

    BlockAdaptDataPackage block;
    block.setAdaptType(AdaptType::StreamBlock);
    QCOMPARE(writeBodyBytes(block).size(), 32);
    QCOMPARE(block.totalSize(), qint64(32));
}

void tst_Package::noneBodyWritesNothing()
{
    AdaptDataPackage body;
    body.setData(QByteArrayLiteral("ignored"));
    QVERIFY(writeBodyBytes(body).isEmpty());
}

void tst_Package::readHeader_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<QByteArray>("rest");

    const QByteArray after = QByteArrayLiteral("BODY");
    QTest::newRow("type 7 reads unknown") << rawHeader(21, 4, 1, 7, 1) + after << int(ProtocolType::Unknown) << true << after;
    QTest::newRow("type -4 reads unknown") << rawHeader(21, 4, 1, 0xfc, 1) + after << int(ProtocolType::Unknown) << true << after;
    QTest::newRow("type -3 is ping") << rawHeader(21, 4, 1, 0xfd, 1) + after << int(ProtocolType::Ping) << true << after;
    QTest::newRow("type 2 is ack") << rawHeader(21, 4, 1, 2, 1) + after << int(ProtocolType::Ack) << true << after;
    QTest::newRow("marker 0 is plain") << rawHeader(21, 4, 1, 1, 0) + after << int(ProtocolType::Common) << false << after;
    QTest::newRow("marker 2 is plain") << rawHeader(21, 4, 1, 1, 2) + after << int(ProtocolType::Common) << false << after;
    QTest::newRow("marker 3 is plain") << rawHeader(21, 4, 1, 1, 3) + after << int(ProtocolType::Common) << false << after;
    QTest::newRow("header length 25 skips four") << rawHeader(25, 4, 1, 1, 1) + "XXXX" + after
                                                 << int(ProtocolType::Common) << true << after;
}

void tst_Package::readHeader()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, type);
    QFETCH(bool, encrypted);
    QFETCH(QByteArray, rest);

    NearfieldPackage package;
    QDataStream stream(bytes);
    QVERIFY(package.readHeader(stream));
    QCOMPARE(int(package.getHeaderType()), type);
    QCOMPARE(package.isEncrypted(), encrypted);
    QCOMPARE(package.handlerKey(), QStringLiteral("nearfiled=%1").arg(type));
    QCOMPARE(stream.device()->readAll(), rest);

    // Read in place from a frame's bytes, as the receive path does: the same fields.
    NearfieldPackage inPlace;
    QVERIFY(inPlace.readHeader(bytes.constData(), bytes.size()));
    QCOMPARE(int(inPlace.getHeaderType()), type);
    QCOMPARE(inPlace.isEncrypted(), encrypted);
    QCOMPARE(inPlace.taskId(), package.taskId());
    QCOMPARE(inPlace.getBodyLength(), package.getBodyLength());
    QCOMPARE(inPlace.getHeaderLength(), package.getHeaderLength());
}

void tst_Package::readHeaderShort()
{
    NearfieldPackage package;
    QDataStream stream(rawHeader(21, 0, 1, 1, 1).left(20));
    QVERIFY(!package.readHeader(stream));

    const QByteArray shortHeader = rawHeader(21, 0, 1, 1, 1).left(20);
    QVERIFY(!package.readHeader(shortHeader.constData(), shortHeader.size()));
    // A longer header than the frame holds.
    const QByteArray longHeader = rawHeader(25, 0, 1, 1, 1);
    QVERIFY(!package.readHeader(longHeader.constData(), longHeader.size()));
}

void tst_Package::factory_data()
{
    QTest::addColumn<int>("headerType");
    QTest::addColumn<quint8>("bodyType");
    QTest::addColumn<int>("expectedType");
    QTest::addColumn<bool>("hasBody");
    QTest::addColumn<bool>("isBlock");

    QTest::newRow("auth, body type 9") << int(ProtocolType::Auth) << quint8(9) << int(AdaptType::None) << true << false;
    QTest::newRow("common, body type 9") << int(ProtocolType::Common) << quint8(9) << int(AdaptType::None) << true << false;
    QTest::newRow("common, message") << int(ProtocolType::Common) << quint8(1) << int(AdaptType::Message) << true << false;
    QTest::newRow("common, info") << int(ProtocolType::Common) << quint8(3) << int(AdaptType::StreamInfo) << true << false;
    QTest::newRow("common, block") << int(ProtocolType::Common) << quint8(2) << int(AdaptType::StreamBlock) << true << true;
    QTest::newRow("ack of a block") << int(ProtocolType::Ack) << quint8(2) << int(AdaptType::StreamBlock) << true << false;
    QTest::newRow("ping") << int(ProtocolType::Ping) << quint8(1) << int(AdaptType::Message) << true << false;
    QTest::newRow("pong") << int(ProtocolType::Pong) << quint8(1) << int(AdaptType::Message) << true << false;
    QTest::newRow("unknown header type") << int(ProtocolType::Unknown) << quint8(1) << int(AdaptType::Message) << false << false;
}

void tst_Package::factory()
{
    QFETCH(int, headerType);
    QFETCH(quint8, bodyType);
    QFETCH(int, expectedType);
    QFETCH(bool, hasBody);
    QFETCH(bool, isBlock);

    // Enough bytes for either body class: a 32-byte header whatever class reads it, then "xy".
    const QByteArray body = rawBody(bodyType, 2, 32, QByteArray(24, '\0') + "xy");
    const auto result = AdaptPackageFactory::createAdaptPackage(ProtocolType(headerType), body);
    QCOMPARE(int(result.type), expectedType);
    QCOMPARE(bool(result.body), hasBody);
    if (!hasBody)
        return;
    QCOMPARE(bool(qobject_cast<BlockAdaptDataPackage *>(result.body.get())), isBlock);
    QCOMPARE(int(result.body->getAdaptType()), expectedType);
    QCOMPARE(result.body->getData(), QByteArrayLiteral("xy"));
}

void tst_Package::bodyHeaderLength_data()
{
    QTest::addColumn<int>("headerType");
    QTest::addColumn<quint8>("bodyType");
    QTest::addColumn<quint16>("headerLength");
    QTest::addColumn<QByteArray>("between");

    QTest::newRow("block with 40 skips 8") << int(ProtocolType::Common) << quint8(2) << quint16(40)
                                           << QByteArray(24, '\1') + QByteArray(8, 'S');
    QTest::newRow("plain with 8 skips nothing") << int(ProtocolType::Common) << quint8(1) << quint16(8) << QByteArray();
    QTest::newRow("plain with 12 skips 4") << int(ProtocolType::Auth) << quint8(1) << quint16(12) << QByteArray(4, 'S');
}

void tst_Package::bodyHeaderLength()
{
    QFETCH(int, headerType);
    QFETCH(quint8, bodyType);
    QFETCH(quint16, headerLength);
    QFETCH(QByteArray, between);

    const auto result = AdaptPackageFactory::createAdaptPackage(ProtocolType(headerType),
                                                                rawBody(bodyType, 3, headerLength, between + "pay"));
    QVERIFY(result.body);
    QCOMPARE(result.body->getData(), QByteArrayLiteral("pay"));
    QCOMPARE(result.body->getHeaderLength(), headerLength);
}

void tst_Package::hostileBody_data()
{
    QTest::addColumn<int>("headerType");
    QTest::addColumn<QByteArray>("body");

    const int common = int(ProtocolType::Common);
    QTest::newRow("empty") << common << QByteArray();
    QTest::newRow("version only") << common << QByteArray::fromHex("02");
    QTest::newRow("truncated fixed header") << common << QByteArray::fromHex("0201000000");
    QTest::newRow("payload one byte short") << common << rawBody(1, 4, 8, "abc");
    QTest::newRow("payload 2 GiB") << common << rawBody(1, std::numeric_limits<qint32>::max(), 8, "abc");
    QTest::newRow("negative payload") << common << rawBody(1, -1, 8, "abc");
    QTest::newRow("most negative payload") << common << rawBody(1, std::numeric_limits<qint32>::min(), 8, "");
    QTest::newRow("body header beyond the body") << common << rawBody(1, 0, 0xffff, "abc");
    QTest::newRow("body header plus payload beyond") << common << rawBody(1, 3, 10, "abcd");
    QTest::newRow("block without its extra header") << common << rawBody(2, 0, 32, QByteArray(23, '\0'));
    QTest::newRow("block claiming a short header") << common << rawBody(2, 1, 8, "x");
    QTest::newRow("ack with lying payload") << int(ProtocolType::Ack) << rawBody(1, 100, 8, "short");
}

void tst_Package::hostileBody()
{
    // Guards against trusting a peer's lengths: a lying body must come out as no body, never a
    // payload sized from the claim or read from bytes that are not there.
    QFETCH(int, headerType);
    QFETCH(QByteArray, body);
    const auto result = AdaptPackageFactory::createAdaptPackage(ProtocolType(headerType), body);
    QVERIFY(!result.body);
}

void tst_Package::blockIds_data()
{
    QTest::addColumn<QString>("ownerId");
    QTest::addColumn<QString>("received");

    QTest::newRow("text abc") << QStringLiteral("abc") << QStringLiteral("0");
    QTest::newRow("negative") << QStringLiteral("-12") << QStringLiteral("-12");
    QTest::newRow("large") << QStringLiteral("9223372036854775807") << QStringLiteral("9223372036854775807");
    QTest::newRow("leading space and tail") << QStringLiteral("  77x") << QStringLiteral("77");
}

void tst_Package::blockIds()
{
    QFETCH(QString, ownerId);
    QFETCH(QString, received);

    BlockAdaptDataPackage block;
    block.setAdaptType(AdaptType::StreamBlock);
    NearFileInfo info;
    info.ownerId = ownerId;
    info.fileId = ownerId;
    block.setFileInfo(info);
    const auto result = AdaptPackageFactory::createAdaptPackage(ProtocolType::Common, writeBodyBytes(block));
    auto *read = qobject_cast<BlockAdaptDataPackage *>(result.body.get());
    QVERIFY(read);
    QCOMPARE(read->getFileInfo().ownerId, received);
    QCOMPARE(read->getFileInfo().fileId, received);
}

void tst_Package::toInt64_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("value");

    QTest::newRow("plain") << QStringLiteral("12345") << qint64(12345);
    QTest::newRow("negative") << QStringLiteral("-12") << qint64(-12);
    QTest::newRow("plus sign") << QStringLiteral("+8") << qint64(8);
    QTest::newRow("leading white space") << QStringLiteral(" \t 42") << qint64(42);
    QTest::newRow("digits then text") << QStringLiteral("42abc") << qint64(42);
    QTest::newRow("no digits") << QStringLiteral("abc") << qint64(0);
    QTest::newRow("sign only") << QStringLiteral("-") << qint64(0);
    QTest::newRow("empty") << QString() << qint64(0);
    QTest::newRow("largest") << QStringLiteral("9223372036854775807") << std::numeric_limits<qint64>::max();
    QTest::newRow("smallest") << QStringLiteral("-9223372036854775808") << std::numeric_limits<qint64>::min();
    QTest::newRow("19 digits") << QStringLiteral("-4611686018427387904") << qint64(-4611686018427387904LL);
    QTest::newRow("19 digits above the largest") << QStringLiteral("9999999999999999999") << std::numeric_limits<qint64>::max();
    QTest::newRow("leading zeros") << QStringLiteral("-0000000000000000000042") << qint64(-42);
    QTest::newRow("above the largest") << QStringLiteral("9223372036854775808") << std::numeric_limits<qint64>::max();
    QTest::newRow("below the smallest") << QStringLiteral("-99999999999999999999") << std::numeric_limits<qint64>::min();
    QTest::newRow("digits then space") << QStringLiteral("-7 8") << qint64(-7);
    QTest::newRow("minus then no digits") << QStringLiteral("-x1") << qint64(0);
}

void tst_Package::toInt64()
{
    QFETCH(QString, text);
    QFETCH(qint64, value);
    QCOMPARE(Nearfield::toInt64(text), value);
}

void tst_Package::priorityOrder_data()
{
    QTest::addColumn<int>("priority");
    QTest::addColumn<qint32>("order");

    QTest::newRow("immediate") << int(SendPriority::Immediate) << std::numeric_limits<qint32>::min();
    QTest::newRow("control") << int(SendPriority::Control) << std::numeric_limits<qint32>::min() + 10;
    QTest::newRow("reply") << int(SendPriority::Reply) << 5;
    QTest::newRow("request") << int(SendPriority::Request) << 10;
    QTest::newRow("block") << int(SendPriority::Block) << 15;
    QTest::newRow("other") << 7 << 0;
}

void tst_Package::priorityOrder()
{
    QFETCH(int, priority);
    QFETCH(qint32, order);
    AdaptDataPackage body;
    body.setPriority(SendPriority(priority));
    QCOMPARE(body.getOrder(), order);
}

void tst_Package::resets()
{
    NearfieldPackage package;
    package.setNeedAuth(false);
    package.setCancelFlag(std::make_shared<CancelFlag>());
    package.setReceiveTime(99);
    QDataStream stream(rawHeader(21, 5, 77, 2, 2));
    QVERIFY(package.readHeader(stream));
    package.setAdaptPackage(std::make_shared<AdaptDataPackage>());
    package.reset();
    QVERIFY(package.isNeedAuth());
    QVERIFY(!package.isCancelled());
    QCOMPARE(package.getReceiveTime(), qint64(0));
    QCOMPARE(package.taskId(), qint64(0));
    QCOMPARE(package.getBodyLength(), 0);
    QCOMPARE(package.getHeaderLength(), quint16(0));
    QCOMPARE(package.getHeaderType(), ProtocolType::Unknown);
    QVERIFY(!package.getAdaptPackage());
    QVERIFY(package.isEncrypted());

    BlockAdaptDataPackage body;
    body.setTaskId(5);
    body.setVersion(9);
    body.setTimeout(3000);
    body.setEncrypt(true);
    body.setData("x");
    body.setAdaptType(AdaptType::StreamBlock);
    body.setPriority(SendPriority::Block);
    body.setCancelFlag(std::make_shared<CancelFlag>());
    NearFileInfo info;
    info.ownerId = QStringLiteral("7");
    body.setFileInfo(info);
    body.reset();
    QCOMPARE(body.getTaskId(), qint64(0));
    QCOMPARE(body.getVersion(), quint8(2));
    QCOMPARE(body.getTimeout(), 0);
    QVERIFY(!body.getEncrypt());
    QVERIFY(body.getData().isEmpty());
    QCOMPARE(body.getAdaptType(), AdaptType::None);
    QCOMPARE(body.getPriority(), SendPriority::Request);
    QVERIFY(!body.getCancelFlag());
    QCOMPARE(body.getFileInfo().ownerId, QStringLiteral("7"));
}

void tst_Package::cancelFlag()
{
    NearfieldPackage package;
    QVERIFY(!package.isCancelled());
    auto flag = std::make_shared<CancelFlag>();
    package.setCancelFlag(flag);
    QVERIFY(!package.isCancelled());
    flag->set();
    QVERIFY(package.isCancelled());
}

QTEST_GUILESS_MAIN(tst_Package)
#include "tst_package.moc"
