#include "nearfield/connection/AdaptDataPackage.h"
#include "nearfield/connection/BlockAdaptDataPackage.h"
#include "nearfield/connection/NearfieldPackProcesser.h"
#include "nearfield/connection/NearfieldPackage.h"
#include "nearfield/connection/NearfieldProtocolAdapt.h"
#include "nearfield/connection/NearfieldUnPackProcesser.h"
#include "nearfield/connection/ReceiveBuffer.h"
#include "nearfield/core/BufferPool_p.h"
#include "nearfield/core/TransferSizes_p.h"

#include "LibraryLog.h"
#include "PlainFrames.h"

#include <QDataStream>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSemaphore>
#include <QtTest>

#include <atomic>
#include <limits>
#include <thread>

using namespace Nearfield;

namespace {

constexpr qint64 OneDayMs = 86400000;
constexpr qint64 IssuerTimestampMs = 1700000000000;

QByteArray randomBytes(int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    for (char &byte : bytes)
        byte = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

// Keys are drawn per run, as a token service would hand them out.
QString randomKey(int length)
{
    static const QString alphabet = QStringLiteral("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
    QString key;
    for (int i = 0; i < length; ++i)
        key.append(alphabet.at(QRandomGenerator::global()->bounded(alphabet.size())));
    return key;
}

// A key of the length each cipher takes: AES 16 bytes, triple DES 24 characters.
TokenInfo tokenFor(int codecId, qint64 expireMs = OneDayMs)
{
    TokenInfo token;
    token.token = randomKey(16);
    token.secretKey = randomKey(codecId == CodecTripleDesEcb ? 24 : 16);
    token.type = codecId;
    token.expire = expireMs;
    token.timestamp = IssuerTimestampMs;
    return token;
}

struct FakeClock
{
    std::atomic<qint64> nowMs{5000};
    CodecHelper::Clock clock()
    {
        return [this] { return nowMs.load(); };
    }
};

std::shared_ptr<NearfieldPackage> makePackage(ProtocolType headerType, qint64 taskId, bool encrypted,
                                              const std::shared_ptr<AdaptDataPackage> &body)
{
    auto package = std::make_shared<NearfieldPackage>();
    package->setHeaderType(headerType);
    package->setTaskId(taskId);
    package->setEncrypted(encrypted);
    package->setAdaptPackage(body);
    return package;
}

// The 21 header bytes as a peer may send them.
QByteArray rawHeader(qint32 bodyLength, quint8 marker, quint16 headerLength = PackageHeaderLength,
                     qint8 headerType = 1, qint64 taskId = 77)
{
    QByteArray out;
    QDataStream stream(&out, QIODevice::WriteOnly);
    stream << PackageMagic << PackageHeaderVersion << headerLength << bodyLength << taskId << headerType << marker;
    return out;
}

QByteArray plainMessageBody(const QByteArray &payload)
{
    QByteArray out;
    QDataStream stream(&out, QIODevice::WriteOnly);
    makeBody(AdaptType::Message, payload, false)->write(stream);
    return out;
}

std::shared_ptr<AdaptDataPackage> bodyOf(const std::shared_ptr<NearfieldPackage> &package)
{
    return std::dynamic_pointer_cast<AdaptDataPackage>(package->getAdaptPackage());
}

// The protocol's unpacker, counting the frames it was handed as a copy.
class CountingUnPacker : public NearfieldUnPackProcesser
{
public:
    bool unPack(const QByteArray &input, const std::shared_ptr<BasePackage> &package) override
    {
        ++copies;
        return NearfieldUnPackProcesser::unPack(input, package);
    }
    int copies = 0;
};

// What a peer may do to a block's plain body before it is enciphered.
enum BodyChange {
    Honest,
    PayloadLengthPastBody,
    PayloadShorterThanBody,
    NegativePayloadLength,
    BodyHeaderLength8,
    BodyHeaderLength40,
    MessageType,
    HeadAlone,
    // Enciphered bodies only.
    LastByteFlipped,
    CipherTextCutByOne,
};

// Offsets in a block's plain body: type, payload length, body header length.
constexpr int BodyTypeAt = 1;
constexpr int PayloadLengthAt = 2;
constexpr int BodyHeaderLengthAt = 6;

void putBigEndian(QByteArray &bytes, int at, qint64 value, int size)
{
    for (int i = size - 1; i >= 0; --i, value >>= 8)
        bytes[at + i] = char(value & 0xff);
}

// A block's frame as a peer may send it: the body changed before it is enciphered with the
// pack table's cipher (codecId 0: plain), and after for the last two changes.
QByteArray changedBlockFrame(int codecId, const TokenInfo &token, int payloadSize, BodyChange change)
{
    QByteArray body;
    QDataStream stream(&body, QIODevice::WriteOnly);
    makeBody(AdaptType::StreamBlock, randomBytes(payloadSize), true)->write(stream);
    switch (change) {
    case PayloadLengthPastBody:
        putBigEndian(body, PayloadLengthAt, payloadSize + 1, 4);
        break;
    case PayloadShorterThanBody:
        putBigEndian(body, PayloadLengthAt, payloadSize - 100, 4);
        break;
    case NegativePayloadLength:
        putBigEndian(body, PayloadLengthAt, -1, 4);
        break;
    case BodyHeaderLength8:
        putBigEndian(body, BodyHeaderLengthAt, 8, 2);
        break;
    case BodyHeaderLength40:
        putBigEndian(body, BodyHeaderLengthAt, 40, 2);
        break;
    case MessageType:
        body[BodyTypeAt] = char(AdaptType::Message);
        break;
    case HeadAlone:
        putBigEndian(body, PayloadLengthAt, 0, 4);
        body.truncate(BlockBodyHeaderSize);
        break;
    default:
        break;
    }
    if (codecId == 0)
        return rawHeader(body.size(), PlainMarker) + body;
    QByteArray cipherText;
    if (!packCodecTable().value(codecId)(body.constData(), body.size(), token.secretKey, &cipherText))
        return QByteArray();
    if (change == LastByteFlipped)
        cipherText[cipherText.size() - 1] = char(cipherText.at(cipherText.size() - 1) ^ 0x5a);
    if (change == CipherTextCutByOne)
        cipherText.chop(1);
    return rawHeader(cipherText.size(), EncryptedMarker) + cipherText;
}

// A package class of another protocol.
class ForeignPackage : public BasePackage
{
public:
    QString handlerKey() const override { return QString(); }
    qint64 taskId() const override { return 0; }
    void writeHeader(QDataStream &, qint32) const override {}
    bool readHeader(QDataStream &) override { return true; }
};

} // namespace

class tst_PackProcesser : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // These cases expect the library's own lines (QTest::ignoreMessage).
    void initTestCase() { LibraryLog::setOn(true); }
    void roundTrip_data();
    void roundTrip();
    void blockBuffersReused_data();
    void blockBuffersReused();
    void receivedBlockBuffersBounded();
    void blocksReadInPlaceAsFromACopy_data();
    void blocksReadInPlaceAsFromACopy();
    void unknownCodecFailsBothWays();
    void frameAboveReceiveBufferRefused_data();
    void frameAboveReceiveBufferRefused();
    void bodylessPacksToHeader_data();
    void bodylessPacksToHeader();
    void zeroBodyLengthUnpacksWithoutBody_data();
    void zeroBodyLengthUnpacksWithoutBody();
    void failedDecryptKeepsHeaderOnly_data();
    void failedDecryptKeepsHeaderOnly();
    void hostileFrames_data();
    void hostileFrames();
    void rejectsMissingAndForeignPackages();
    void isValidWaitsWhileKeyIsSet();
    void isValidAtMargin_data();
    void isValidAtMargin();
    void newKeyRestartsLifetime();
    void receiveStamp();
};

void tst_PackProcesser::roundTrip_data()
{
    QTest::addColumn<int>("codecId");
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<int>("headerType");
    QTest::addColumn<int>("bodyType");
    QTest::addColumn<int>("payloadSize");
    QTest::addColumn<bool>("block");

    const int common = int(ProtocolType::Common);
    const int message = int(AdaptType::Message);
    const int streamBlock = int(AdaptType::StreamBlock);
    const int block = int(Sizes::FileBlockBytes);
    QTest::newRow("plain message") << int(CodecAesEcb) << false << common << message << 100 << false;
    QTest::newRow("aes message") << int(CodecAesEcb) << true << common << message << 100 << false;
    QTest::newRow("3des message") << int(CodecTripleDesEcb) << true << common << message << 100 << false;
    QTest::newRow("rc4 message") << int(CodecRc4) << true << common << message << 100 << false;
    QTest::newRow("aes auth") << int(CodecAesEcb) << true << int(ProtocolType::Auth) << message << 64 << false;
    QTest::newRow("3des ack, empty payload") << int(CodecTripleDesEcb) << true << int(ProtocolType::Ack)
                                             << int(AdaptType::StreamInfo) << 0 << false;
    QTest::newRow("plain block") << int(CodecRc4) << false << common << streamBlock << block << true;
    QTest::newRow("aes block") << int(CodecAesEcb) << true << common << streamBlock << block << true;
    QTest::newRow("3des block") << int(CodecTripleDesEcb) << true << common << streamBlock << block << true;
    QTest::newRow("rc4 block") << int(CodecRc4) << true << common << streamBlock << block << true;
}

void tst_PackProcesser::roundTrip()
{
    QFETCH(int, codecId);
    QFETCH(bool, encrypted);
    QFETCH(int, headerType);
    QFETCH(int, bodyType);
    QFETCH(int, payloadSize);
    QFETCH(bool, block);

    const TokenInfo token = tokenFor(codecId);
    NearfieldPackProcesser packer;
    QVERIFY(packer.setKey(token));
    FakeClock clock;
    auto *unpacker = new NearfieldUnPackProcesser(clock.clock());
    NearfieldProtocolAdapt adapt{std::unique_ptr<UnPackProcesser>(unpacker)};
    unpacker->setKey(token);

    const QByteArray payload = randomBytes(payloadSize);
    const auto sent = makePackage(ProtocolType(headerType), 0x0102030405060708, encrypted,
                                  makeBody(AdaptType(bodyType), payload, block));
    QByteArray frame;
    QVERIFY(packer.pack(sent, frame));

    QDataStream header(frame);
    NearfieldPackage onWire;
    QVERIFY(onWire.readHeader(header));
    QCOMPARE(qint64(frame.size()), PackageHeaderLength + qint64(onWire.getBodyLength()));
    QCOMPARE(quint8(frame.at(20)), encrypted ? EncryptedMarker : PlainMarker);
    const qint64 plainSize = bodyOf(sent)->totalSize();
    if (encrypted) {
        // The payload must not travel in clear, and the ciphertext is what the header counts.
        if (payloadSize > 0)
            QVERIFY(!frame.contains(payload.left(32)));
    } else {
        QCOMPARE(qint64(onWire.getBodyLength()), plainSize);
    }

    // Same package, same bytes: ECB has no state, RC4 starts over for every package.
    QByteArray again;
    QVERIFY(packer.pack(sent, again));
    QCOMPARE(again, frame);

    clock.nowMs += 250;
    ReceiveBuffer buffer;
    // The start of the next frame behind this one must not be taken for body bytes.
    buffer.append(frame + rawHeader(4, PlainMarker));
    auto received = std::dynamic_pointer_cast<NearfieldPackage>(adapt.unpack(&buffer));
    QVERIFY(received);
    QCOMPARE(received->taskId(), sent->taskId());
    QCOMPARE(received->getHeaderType(), ProtocolType(headerType));
    QCOMPARE(received->isEncrypted(), encrypted);
    QCOMPARE(received->getReceiveTime(), IssuerTimestampMs + 250);
    const auto body = bodyOf(received);
    QVERIFY(body);
    QCOMPARE(body->getAdaptType(), AdaptType(bodyType));
    QCOMPARE(body->getVersion(), AdaptBodyVersion);
    QCOMPARE(body->getData(), payload);
    QCOMPARE(body->totalSize(), plainSize);
    if (block) {
        auto blockBody = std::dynamic_pointer_cast<BlockAdaptDataPackage>(body);
        QVERIFY(blockBody);
        QCOMPARE(blockBody->getFileInfo().ownerId, QStringLiteral("4611686018427387904"));
        QCOMPARE(blockBody->getFileInfo().fileId, QStringLiteral("-12"));
        QCOMPARE(blockBody->getFileInfo().fileOffset, qint64(1536000));
    }
}

void tst_PackProcesser::blockBuffersReused_data()
{
    QTest::addColumn<bool>("encrypted");
    QTest::newRow("plain") << false;
    QTest::newRow("aes") << true;
}

void tst_PackProcesser::blockBuffersReused()
{
    // Every block used to get fresh frame and payload buffers on both ends, mapped and faulted
    // in anew. A buffer still held by someone must never be written over.
    QFETCH(bool, encrypted);
    const TokenInfo token = tokenFor(CodecAesEcb);
    NearfieldPackProcesser packer;
    QVERIFY(packer.setKey(token));
    auto *unpacker = new NearfieldUnPackProcesser;
    NearfieldProtocolAdapt adapt{std::unique_ptr<UnPackProcesser>(unpacker)};
    unpacker->setKey(token);
    BufferPool frames(1, 600000);

    QList<QByteArray> payloads;
    const auto packBlock = [&](QByteArray &frame) {
        payloads.append(randomBytes(Sizes::FileBlockBytes));
        return packer.pack(makePackage(ProtocolType::Common, payloads.size(), encrypted,
                                       makeBody(AdaptType::StreamBlock, payloads.last(), true)),
                           frame);
    };
    const auto receive = [&](const QByteArray &frame) {
        ReceiveBuffer buffer;
        buffer.append(frame);
        const auto package = std::dynamic_pointer_cast<NearfieldPackage>(adapt.unpack(&buffer));
        return package && bodyOf(package) ? bodyOf(package)->getData() : QByteArray();
    };

    QByteArray &first = frames.acquire(0);
    QVERIFY(packBlock(first));
    const char *frameStorage = first.constData();
    QByteArray firstPayload = receive(first);
    QCOMPARE(firstPayload, payloads.at(0));
    const char *payloadStorage = firstPayload.constData();

    // The first payload is still held: the next one lands elsewhere and leaves it intact.
    QByteArray &second = frames.acquire(0);
    QCOMPARE(second.constData(), frameStorage);
    QVERIFY(packBlock(second));
    QCOMPARE(second.constData(), frameStorage);
    QByteArray fresh;
    QVERIFY(packer.pack(makePackage(ProtocolType::Common, 2, encrypted,
                                    makeBody(AdaptType::StreamBlock, payloads.at(1), true)),
                        fresh));
    QCOMPARE(second, fresh);
    QByteArray secondPayload = receive(second);
    QCOMPARE(secondPayload, payloads.at(1));
    QVERIFY(secondPayload.constData() != payloadStorage);
    QCOMPARE(firstPayload, payloads.at(0));

    // Let go of: reused.
    firstPayload.clear();
    QByteArray &third = frames.acquire(0);
    QVERIFY(packBlock(third));
    const QByteArray thirdPayload = receive(third);
    QCOMPARE(thirdPayload, payloads.at(2));
    QCOMPARE(thirdPayload.constData(), payloadStorage);
    QCOMPARE(secondPayload, payloads.at(1));
}

void tst_PackProcesser::receivedBlockBuffersBounded()
{
    // A peer's blocks that nobody lets go of: the unpacker keeps a bounded number of buffers
    // and gives the rest fresh ones, each holding its own bytes.
    auto *unpacker = new NearfieldUnPackProcesser;
    NearfieldProtocolAdapt adapt{std::unique_ptr<UnPackProcesser>(unpacker)};
    NearfieldPackProcesser packer;
    QList<QByteArray> sent;
    QList<QByteArray> held;
    QSet<const char *> storages;
    for (int i = 0; i < 40; ++i) {
        sent.append(randomBytes(i % 2 ? Sizes::FileBlockBytes : 1000));
        QByteArray frame;
        QVERIFY(packer.pack(makePackage(ProtocolType::Common, i + 1, false,
                                        makeBody(AdaptType::StreamBlock, sent.last(), true)),
                            frame));
        ReceiveBuffer buffer;
        buffer.append(frame);
        const auto package = std::dynamic_pointer_cast<NearfieldPackage>(adapt.unpack(&buffer));
        QVERIFY(package && bodyOf(package));
        held.append(bodyOf(package)->getData());
        storages.insert(held.last().constData());
    }
    QCOMPARE(storages.size(), 40);
    QCOMPARE(held, sent);
    QCOMPARE(unpacker->keptBlockBufferCount(), NearfieldUnPackProcesser::kKeptBlockBuffers);
}

void tst_PackProcesser::blocksReadInPlaceAsFromACopy_data()
{
    QTest::addColumn<int>("codecId");
    QTest::addColumn<int>("payloadSize");
    QTest::addColumn<int>("change");

    const QList<QPair<const char *, int>> codecs = {
        {"plain", 0}, {"aes", CodecAesEcb}, {"3des", CodecTripleDesEcb}, {"rc4", CodecRc4}};
    const QList<QPair<const char *, BodyChange>> changes = {
        {"honest", Honest},
        {"payload length past body", PayloadLengthPastBody},
        {"payload shorter than body", PayloadShorterThanBody},
        {"negative payload length", NegativePayloadLength},
        {"body header length 8", BodyHeaderLength8},
        {"body header length 40", BodyHeaderLength40},
        {"message type", MessageType},
        {"head alone", HeadAlone},
        {"last byte flipped", LastByteFlipped},
        {"cipher text cut by one", CipherTextCutByOne},
    };
    for (const auto &codec : codecs) {
        QTest::addRow("%s, whole block", codec.first) << codec.second << 512000 << int(Honest);
        for (const auto &change : changes) {
            if (codec.second == 0 && change.second >= LastByteFlipped)
                continue;
            QTest::addRow("%s, %s", codec.first, change.first) << codec.second << 4000 << int(change.second);
        }
    }
}

void tst_PackProcesser::blocksReadInPlaceAsFromACopy()
{
    // A block's payload is read from the receive buffer straight into its kept buffer and
    // deciphered there. Whatever the peer's lengths and wherever the ring wraps inside the
    // frame, the package must be the one a copy of the frame gives, read past nothing.
    QFETCH(int, codecId);
    QFETCH(int, payloadSize);
    QFETCH(int, change);

    const TokenInfo token = tokenFor(codecId == 0 ? int(CodecAesEcb) : codecId);
    const QByteArray frame = changedBlockFrame(codecId, token, payloadSize, BodyChange(change));
    QVERIFY(!frame.isEmpty());
    const qint64 frameSize = frame.size();

    NearfieldUnPackProcesser reference;
    reference.setKey(token);
    auto expected = std::make_shared<NearfieldPackage>();
    reference.unPack(frame, expected);
    const auto expectedBody = bodyOf(expected);

    // Bytes of the frame before the ring's end; 0: it does not wrap.
    const QList<qint64> wrapsAfter = {0, 3, 21, 22, 30, 52, 53, 54, 1000, frameSize / 2, frameSize - 17, frameSize - 1};
    for (const qint64 wrapAfter : wrapsAfter) {
        if (wrapAfter >= frameSize)
            continue;
        auto *unpacker = new CountingUnPacker;
        unpacker->setKey(token);
        NearfieldProtocolAdapt adapt{std::unique_ptr<UnPackProcesser>(unpacker)};
        ReceiveBuffer buffer;
        const qint64 lead = wrapAfter == 0 ? 0 : buffer.capacity() - wrapAfter;
        QCOMPARE(buffer.append(QByteArray(int(lead), '\xee')), lead);
        QCOMPARE(buffer.skip(lead), lead);
        // The next frame's start right behind, which must not be taken for this one's bytes.
        QCOMPARE(buffer.append(frame + rawHeader(4, PlainMarker)), frameSize + PackageHeaderLength);

        const auto received = std::dynamic_pointer_cast<NearfieldPackage>(adapt.unpack(&buffer));
        const QByteArray where = QByteArray::number(wrapAfter);
        QVERIFY2(received, where);
        QCOMPARE(received->taskId(), expected->taskId());
        QCOMPARE(received->isEncrypted(), expected->isEncrypted());
        const auto body = bodyOf(received);
        QVERIFY2(bool(body) == bool(expectedBody), where);
        if (change == Honest)
            QVERIFY2(unpacker->copies == 0, where);
        if (!body)
            continue;
        QCOMPARE(body->getAdaptType(), expectedBody->getAdaptType());
        QCOMPARE(body->getVersion(), expectedBody->getVersion());
        QCOMPARE(body->getHeaderLength(), expectedBody->getHeaderLength());
        QVERIFY2(body->getData() == expectedBody->getData(), where);
        const auto block = std::dynamic_pointer_cast<BlockAdaptDataPackage>(body);
        const auto expectedBlock = std::dynamic_pointer_cast<BlockAdaptDataPackage>(expectedBody);
        QCOMPARE(bool(block), bool(expectedBlock));
        if (block)
            QCOMPARE(block->getFileInfo().fileOffset, expectedBlock->getFileInfo().fileOffset);
        QCOMPARE(buffer.size(), qint32(frameSize + PackageHeaderLength));
    }
}

void tst_PackProcesser::frameAboveReceiveBufferRefused_data()
{
    QTest::addColumn<int>("codecId");
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<int>("payloadSize");
    QTest::addColumn<bool>("packs");

    const int largestPlain = int(ReceiveBufferSize - PackageHeaderLength - AdaptBodyHeaderSize);
    QTest::newRow("plain, largest frame") << int(CodecAesEcb) << false << largestPlain << true;
    QTest::newRow("plain, one byte more") << int(CodecAesEcb) << false << largestPlain + 1 << false;
    QTest::newRow("rc4, largest frame") << int(CodecRc4) << true << largestPlain << true;
    QTest::newRow("rc4, one byte more") << int(CodecRc4) << true << largestPlain + 1 << false;
    // ECB padding grows the body to the next whole block: 1048544 fits, 1048560 does not.
    QTest::newRow("aes, padded below") << int(CodecAesEcb) << true << 1048543 - AdaptBodyHeaderSize << true;
    QTest::newRow("aes, padded above") << int(CodecAesEcb) << true << 1048544 - AdaptBodyHeaderSize << false;
}

void tst_PackProcesser::frameAboveReceiveBufferRefused()
{
    // A frame above the receive buffer was packed and sent; the peer then dropped the
    // connection, and every other package on it.
    QFETCH(int, codecId);
    QFETCH(bool, encrypted);
    QFETCH(int, payloadSize);
    QFETCH(bool, packs);

    const TokenInfo token = tokenFor(codecId);
    NearfieldPackProcesser packer;
    QVERIFY(packer.setKey(token));
    const auto sent = makePackage(ProtocolType::Common, 9, encrypted,
                                  makeBody(AdaptType::Message, QByteArray(payloadSize, 'p'), false));
    QByteArray frame = "stale";
    if (!packs)
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral(" frame size \\d+ above 1048576$")));
    QCOMPARE(packer.pack(sent, frame), packs);
    if (!packs) {
        QVERIFY(frame.isEmpty());
        return;
    }
    QVERIFY(frame.size() <= ReceiveBufferSize);

    // What leaves is what a receiver takes whole.
    auto *unpacker = new NearfieldUnPackProcesser();
    unpacker->setKey(token);
    NearfieldProtocolAdapt adapt{std::unique_ptr<UnPackProcesser>(unpacker)};
    ReceiveBuffer buffer;
    QCOMPARE(buffer.append(frame), qint64(frame.size()));
    QCOMPARE(adapt.packageSize(&buffer), qint64(frame.size()));
    const auto received = std::dynamic_pointer_cast<NearfieldPackage>(adapt.unpack(&buffer));
    QVERIFY(received);
    QCOMPARE(bodyOf(received)->getData().size(), payloadSize);
}

void tst_PackProcesser::unknownCodecFailsBothWays()
{
    const auto message = [] {
        return makePackage(ProtocolType::Common, 9, true, makeBody(AdaptType::Message, "hello", false));
    };
    TokenInfo unknown = tokenFor(CodecAesEcb);
    unknown.type = 7;

    NearfieldPackProcesser packer;
    packer.setKey(unknown);
    QByteArray frame = "stale";
    QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral(" codec no find$")));
    QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral(" encrypt pack data faild$")));
    QVERIFY(!packer.pack(message(), frame));
    QVERIFY(frame.isEmpty());

    // Plain packages do not need the cipher.
    auto plain = message();
    plain->setEncrypted(false);
    QVERIFY(packer.pack(plain, frame));
    QCOMPARE(frame.size(), PackageHeaderLength + plainMessageBody("hello").size());

    NearfieldPackProcesser aesPacker;
    aesPacker.setKey(tokenFor(CodecAesEcb));
    QVERIFY(aesPacker.pack(message(), frame));
    NearfieldUnPackProcesser unpacker;
    unpacker.setKey(unknown);
    auto received = std::make_shared<NearfieldPackage>();
    QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral(" codec no find$")));
    QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral(" decrypt pack data failed$")));
    QVERIFY(!unpacker.unPack(frame, received));
    QCOMPARE(received->taskId(), qint64(9));
    QVERIFY(!received->getAdaptPackage());
}

void tst_PackProcesser::bodylessPacksToHeader_data()
{
    QTest::addColumn<bool>("withBody");
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("no body, plain") << false << false
                                    << QByteArray::fromHex("5b837900" "01" "0015" "00000000" "0102030405060708" "02" "02");
    QTest::newRow("no body, encrypted") << false << true
                                        << QByteArray::fromHex("5b837900" "01" "0015" "00000000" "0102030405060708" "02" "01");
    QTest::newRow("body type 0 with payload") << true << true
                                              << QByteArray::fromHex("5b837900" "01" "0015" "00000000" "0102030405060708" "02" "01");
}

void tst_PackProcesser::bodylessPacksToHeader()
{
    QFETCH(bool, withBody);
    QFETCH(bool, encrypted);
    QFETCH(QByteArray, expected);

    // No key at all: a header alone never needs the cipher.
    NearfieldPackProcesser packer;
    const auto body = withBody ? makeBody(AdaptType::None, "ignored", false) : nullptr;
    QByteArray frame;
    QVERIFY(packer.pack(makePackage(ProtocolType::Ack, 0x0102030405060708, encrypted, body), frame));
    QCOMPARE(frame, expected);
}

void tst_PackProcesser::zeroBodyLengthUnpacksWithoutBody_data()
{
    QTest::addColumn<quint8>("marker");
    QTest::addColumn<bool>("keySet");

    QTest::newRow("marker 1, key set") << EncryptedMarker << true;
    QTest::newRow("marker 1, no key") << EncryptedMarker << false;
    QTest::newRow("marker 2") << PlainMarker << true;
}

void tst_PackProcesser::zeroBodyLengthUnpacksWithoutBody()
{
    QFETCH(quint8, marker);
    QFETCH(bool, keySet);

    NearfieldUnPackProcesser unpacker;
    if (keySet)
        unpacker.setKey(tokenFor(CodecAesEcb));
    auto received = std::make_shared<NearfieldPackage>();
    // Bytes after the frame belong to the next one.
    QVERIFY(unpacker.unPack(rawHeader(0, marker, PackageHeaderLength, -3) + randomBytes(40), received));
    QCOMPARE(received->getHeaderType(), ProtocolType::Ping);
    QCOMPARE(received->isEncrypted(), marker == EncryptedMarker);
    QCOMPARE(received->getBodyLength(), 0);
    QVERIFY(!received->getAdaptPackage());
}

void tst_PackProcesser::failedDecryptKeepsHeaderOnly_data()
{
    QTest::addColumn<int>("codecId");
    QTest::addColumn<int>("keyLength");
    QTest::addColumn<QByteArray>("cipherText");

    QTest::newRow("aes, ragged length") << int(CodecAesEcb) << 16 << randomBytes(13);
    QTest::newRow("aes, bad key length") << int(CodecAesEcb) << 5 << randomBytes(32);
    QTest::newRow("3des, key not 24 characters") << int(CodecTripleDesEcb) << 16 << randomBytes(32);
    QTest::newRow("rc4, empty key") << int(CodecRc4) << 0 << randomBytes(32);
}

void tst_PackProcesser::failedDecryptKeepsHeaderOnly()
{
    QFETCH(int, codecId);
    QFETCH(int, keyLength);
    QFETCH(QByteArray, cipherText);

    TokenInfo token = tokenFor(codecId);
    token.secretKey = randomKey(keyLength);
    auto *unpacker = new NearfieldUnPackProcesser;
    NearfieldProtocolAdapt adapt{std::unique_ptr<UnPackProcesser>(unpacker)};
    unpacker->setKey(token);
    const QByteArray frame = rawHeader(cipherText.size(), EncryptedMarker, PackageHeaderLength, 2, 31) + cipherText;

    auto received = std::make_shared<NearfieldPackage>();
    received->setAdaptPackage(makeBody(AdaptType::Message, "left over", false));
    QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral(" decrypt pack data failed$")));
    QVERIFY(!unpacker->unPack(frame, received));
    QCOMPARE(received->taskId(), qint64(31));
    QCOMPARE(received->getHeaderType(), ProtocolType::Ack);
    QCOMPARE(received->getBodyLength(), cipherText.size());
    QVERIFY(received->isEncrypted());
    QVERIFY(!received->getAdaptPackage());

    // The adapter still passes the package on, so the handlers can answer it.
    ReceiveBuffer buffer;
    buffer.append(frame);
    QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral(" decrypt pack data failed$")));
    auto passed = std::dynamic_pointer_cast<NearfieldPackage>(adapt.unpack(&buffer));
    QVERIFY(passed);
    QCOMPARE(passed->taskId(), qint64(31));
    QVERIFY(!passed->getAdaptPackage());
}

void tst_PackProcesser::hostileFrames_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<bool>("expectedOk");
    QTest::addColumn<QByteArray>("expectedPayload"); // empty: no body

    const QByteArray body = plainMessageBody("ok");
    QTest::newRow("plain body length past input") << rawHeader(100, PlainMarker) + randomBytes(50) << false
                                                  << QByteArray();
    QTest::newRow("enciphered body length past input") << rawHeader(64, EncryptedMarker) + randomBytes(48) << false
                                                       << QByteArray();
    QTest::newRow("2 GiB body length") << rawHeader(std::numeric_limits<qint32>::max(), PlainMarker) + body << false
                                       << QByteArray();
    QTest::newRow("negative body length") << rawHeader(-5, PlainMarker) + body << true << QByteArray();
    QTest::newRow("most negative body length") << rawHeader(std::numeric_limits<qint32>::min(), EncryptedMarker) + body
                                               << true << QByteArray();
    QTest::newRow("header cut short") << rawHeader(10, PlainMarker).left(12) << false << QByteArray();
    QTest::newRow("header length 65535") << rawHeader(body.size(), PlainMarker, 0xFFFF) + body << false
                                         << QByteArray();
    QTest::newRow("header length 25, body inside") << rawHeader(body.size(), PlainMarker, 25) + QByteArray(4, '\0') + body
                                                   << true << QByteArray("ok");
    QTest::newRow("header length 3 reads after 21 bytes") << rawHeader(body.size(), PlainMarker, 3) + body << true
                                                          << QByteArray("ok");
    QByteArray lyingBody = body;
    lyingBody[5] = char(0x7F); // payload length far beyond the body
    QTest::newRow("payload length past body") << rawHeader(lyingBody.size(), PlainMarker) + lyingBody << true
                                              << QByteArray();
    QTest::newRow("body shorter than its fixed header") << rawHeader(3, PlainMarker) + body.left(3) << true
                                                        << QByteArray();
}

void tst_PackProcesser::hostileFrames()
{
    QFETCH(QByteArray, frame);
    QFETCH(bool, expectedOk);
    QFETCH(QByteArray, expectedPayload);

    NearfieldUnPackProcesser unpacker;
    unpacker.setKey(tokenFor(CodecRc4));
    auto received = std::make_shared<NearfieldPackage>();
    // Copied into a buffer of its own exact size, so a read past it shows under the sanitizer.
    const QByteArray exact(frame.constData(), frame.size());
    QCOMPARE(unpacker.unPack(exact, received), expectedOk);
    const auto body = bodyOf(received);
    QCOMPARE(bool(body), !expectedPayload.isEmpty());
    if (body)
        QCOMPARE(body->getData(), expectedPayload);
}

void tst_PackProcesser::rejectsMissingAndForeignPackages()
{
    NearfieldPackProcesser packer;
    NearfieldUnPackProcesser unpacker;
    QByteArray out;
    const QByteArray frame = rawHeader(0, PlainMarker);

    QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral(" package is null$")));
    QVERIFY(!packer.pack(nullptr, out));
    QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral(" nearpack is null$")));
    QVERIFY(!packer.pack(std::make_shared<ForeignPackage>(), out));
    QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral(" package is null$")));
    QVERIFY(!unpacker.unPack(frame, nullptr));
    QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral(" nearpack is null$")));
    QVERIFY(!unpacker.unPack(frame, std::make_shared<ForeignPackage>()));
}

void tst_PackProcesser::isValidWaitsWhileKeyIsSet()
{
    // Regression: isValid answered false while the main thread was setting a key, and the
    // send queue took that for "needs authentication" and began a spurious round.
    // The clock is read under the helper's mutex in setKey; blocking it there holds the mutex.
    std::atomic<bool> blockClock{false};
    QSemaphore entered;
    QSemaphore proceed;
    NearfieldPackProcesser packer([&] {
        if (blockClock.load()) {
            entered.release();
            proceed.acquire();
        }
        return qint64(1000);
    });
    const TokenInfo token = tokenFor(CodecAesEcb);
    packer.setKey(token);
    QVERIFY(packer.isValid());

    blockClock = true;
    std::thread mainThreadSetKey([&] { packer.setKey(token); });
    QVERIFY(entered.tryAcquire(1, 5000));
    blockClock = false;
    std::atomic<int> answer{-1};
    std::thread sendThread([&] { answer = packer.isValid() ? 1 : 0; });
    // It waits for the key rather than answering at once.
    QTest::qWait(30);
    QCOMPARE(answer.load(), -1);
    proceed.release();
    mainThreadSetKey.join();
    sendThread.join();
    QCOMPARE(answer.load(), 1);
}

void tst_PackProcesser::isValidAtMargin_data()
{
    QTest::addColumn<qint64>("expireMs");
    QTest::addColumn<qint64>("elapsedMs");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("usable");

    const qint64 limit = OneDayMs - NearfieldPackProcesser::KeyValidityMarginMs;
    QTest::newRow("one day, just set") << OneDayMs << qint64(0) << true << true;
    QTest::newRow("one day, 1 ms before the margin") << OneDayMs << limit - 1 << true << true;
    QTest::newRow("one day, at the margin") << OneDayMs << limit << false << true;
    QTest::newRow("one day, past expiry") << OneDayMs << OneDayMs + 1 << false << true;
    QTest::newRow("6001 ms, just set") << qint64(6001) << qint64(0) << true << true;
    QTest::newRow("6001 ms, 1 ms later") << qint64(6001) << qint64(1) << false << true;
    // Lifetimes within the margin would make the queue re-authenticate for ever.
    QTest::newRow("6000 ms, just set") << qint64(6000) << qint64(0) << false << false;
    QTest::newRow("zero") << qint64(0) << qint64(0) << false << false;
    QTest::newRow("negative") << qint64(-1) << qint64(0) << false << false;
    QTest::newRow("most negative") << std::numeric_limits<qint64>::min() << qint64(0) << false << false;
    QTest::newRow("largest") << std::numeric_limits<qint64>::max() << qint64(1000000000000) << true << true;
}

void tst_PackProcesser::isValidAtMargin()
{
    QFETCH(qint64, expireMs);
    QFETCH(qint64, elapsedMs);
    QFETCH(bool, valid);
    QFETCH(bool, usable);

    FakeClock clock;
    NearfieldPackProcesser packer(clock.clock());
    QVERIFY(!packer.isValid());
    const TokenInfo token = tokenFor(CodecRc4, expireMs);
    QCOMPARE(NearfieldPackProcesser::isTokenUsable(token), usable);
    if (!usable)
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral(" token expire -?\\d+ ms not above margin 6000 ms$")));
    QCOMPARE(packer.setKey(token), usable);
    clock.nowMs += elapsedMs;
    QCOMPARE(packer.isValid(), valid);
}

void tst_PackProcesser::newKeyRestartsLifetime()
{
    FakeClock clock;
    NearfieldPackProcesser packer(clock.clock());
    packer.setKey(tokenFor(CodecAesEcb, 60000));
    clock.nowMs += 54000;
    QVERIFY(!packer.isValid());
    packer.setKey(tokenFor(CodecAesEcb, 60000));
    QVERIFY(packer.isValid());
    clock.nowMs += 53999;
    QVERIFY(packer.isValid());
}

void tst_PackProcesser::receiveStamp()
{
    FakeClock clock;
    NearfieldUnPackProcesser unpacker(clock.clock());
    const QByteArray frame = rawHeader(0, PlainMarker);
    auto received = std::make_shared<NearfieldPackage>();
    received->setReceiveTime(999);

    // Before any key there is no time base: the stamp is 0, not the clock's reading.
    QVERIFY(unpacker.unPack(frame, received));
    QCOMPARE(received->getReceiveTime(), qint64(0));

    unpacker.setKey(tokenFor(CodecAesEcb));
    clock.nowMs += 1234;
    QVERIFY(unpacker.unPack(frame, received));
    QCOMPARE(received->getReceiveTime(), IssuerTimestampMs + 1234);

    TokenInfo renewed = tokenFor(CodecAesEcb);
    renewed.timestamp = IssuerTimestampMs + 3600000;
    unpacker.setKey(renewed);
    clock.nowMs += 40;
    QVERIFY(unpacker.unPack(frame, received));
    QCOMPARE(received->getReceiveTime(), renewed.timestamp + 40);
}

QTEST_GUILESS_MAIN(tst_PackProcesser)
#include "tst_packprocesser.moc"
