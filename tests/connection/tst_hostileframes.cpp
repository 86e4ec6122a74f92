// Random mutations of valid frames, fed to every reader of a peer's bytes, must never crash,
// read outside the frame or produce a body larger than the bytes that carried it.
#include "nearfield/connection/AdaptDataPackage.h"
#include "nearfield/connection/AdaptPackageFactory.h"
#include "nearfield/connection/BlockAdaptDataPackage.h"
#include "nearfield/connection/IProtocolAdapt.h"
#include "nearfield/connection/NearfieldFrameCodec.h"
#include "nearfield/connection/NearfieldPackProcesser.h"
#include "nearfield/connection/NearfieldPackage.h"
#include "nearfield/connection/NearfieldProtocolAdapt.h"
#include "nearfield/connection/NearfieldUnPackProcesser.h"
#include "nearfield/connection/ReceiveBuffer.h"

#include "PlainFrames.h"

#include <QDataStream>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QtTest>

#include <limits>

using namespace Nearfield;

namespace {

constexpr quint32 kSeed = 0x6e66u;
constexpr int kInputs = 3000;

TokenInfo tokenFor(int codecId)
{
    TokenInfo token;
    token.token = QStringLiteral("tok-hostile");
    token.secretKey = codecId == CodecTripleDesEcb ? QStringLiteral("0123456789abcdefghijklmn")
                                                   : QStringLiteral("0123456789abcdef");
    token.type = codecId;
    token.expire = 86400000;
    token.timestamp = 1700000000000;
    return token;
}

std::shared_ptr<NearfieldPackage> makePackage(ProtocolType headerType, bool encrypted, AdaptType bodyType,
                                              const QByteArray &payload, bool block)
{
    auto package = std::make_shared<NearfieldPackage>();
    package->setHeaderType(headerType);
    package->setTaskId(0x0102030405060708);
    package->setEncrypted(encrypted);
    if (bodyType == AdaptType::None)
        return package;
    package->setAdaptPackage(makeBody(bodyType, payload, block));
    return package;
}

QByteArray patterned(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(i * 31 + 7);
    return bytes;
}

struct Seed
{
    int codecId;
    QByteArray frame;
};

// Valid frames of every shape a peer sends: bodiless, message, block, each plain and enciphered.
QVector<Seed> seedFrames()
{
    QVector<Seed> seeds;
    const int codecs[] = {CodecAesEcb, CodecTripleDesEcb, CodecRc4};
    for (int codecId : codecs) {
        NearfieldPackProcesser packer;
        packer.setKey(tokenFor(codecId));
        const auto add = [&](const std::shared_ptr<NearfieldPackage> &package) {
            QByteArray frame;
            if (packer.pack(package, frame))
                seeds.append({codecId, frame});
        };
        for (bool encrypted : {false, true}) {
            add(makePackage(ProtocolType::Ping, encrypted, AdaptType::None, QByteArray(), false));
            add(makePackage(ProtocolType::Auth, encrypted, AdaptType::Message, "{\"event_data\":\"x\"}", false));
            add(makePackage(ProtocolType::Ack, encrypted, AdaptType::StreamInfo, QByteArray(), false));
            add(makePackage(ProtocolType::Common, encrypted, AdaptType::Message, patterned(200), false));
            add(makePackage(ProtocolType::Common, encrypted, AdaptType::StreamBlock, patterned(1500), true));
        }
    }
    return seeds;
}

class Mutator
{
public:
    explicit Mutator(quint32 seed)
        : m_rng(seed)
    {
    }

    int below(int bound) { return bound > 0 ? int(m_rng.bounded(quint32(bound))) : 0; }

    QByteArray mutate(QByteArray bytes, const QByteArray &other)
    {
        const int rounds = 1 + below(4);
        for (int i = 0; i < rounds; ++i)
            mutateOnce(bytes, other);
        return bytes;
    }

private:
    qint32 interesting32(int frameSize)
    {
        const qint32 values[] = {0, 1, -1, 8, 21, 32, 255, 65535, 1 << 20, (1 << 20) - 21, (1 << 20) + 1,
                                 std::numeric_limits<qint32>::max(), std::numeric_limits<qint32>::min(),
                                 frameSize, frameSize - 21, frameSize - 20, frameSize - 22, frameSize - 29,
                                 frameSize - 53};
        return values[below(int(sizeof(values) / sizeof(values[0])))];
    }

    void put(QByteArray &bytes, int offset, const QByteArray &value)
    {
        for (int i = 0; i < value.size() && offset + i < bytes.size(); ++i)
            bytes[offset + i] = value.at(i);
    }

    QByteArray be32(qint32 value)
    {
        QByteArray out;
        QDataStream(&out, QIODevice::WriteOnly) << value;
        return out;
    }

    QByteArray be16(quint16 value)
    {
        QByteArray out;
        QDataStream(&out, QIODevice::WriteOnly) << value;
        return out;
    }

    void mutateOnce(QByteArray &bytes, const QByteArray &other)
    {
        // Offsets of the header's and the plain body header's length fields.
        const int fields32[] = {7, 23};
        const int fields16[] = {5, 27};
        switch (below(10)) {
        case 0:
            if (!bytes.isEmpty())
                {
                const int at = below(bytes.size());
                bytes[at] = char(bytes.at(at) ^ (1 << below(8)));
            }
            break;
        case 1: {
            const char values[] = {0, 1, 2, 7, char(0x7f), char(0x80), char(0xff), -4, 9};
            if (!bytes.isEmpty())
                bytes[below(bytes.size())] = values[below(int(sizeof(values)))];
            break;
        }
        case 2:
            put(bytes, fields32[below(2)], be32(interesting32(bytes.size())));
            break;
        case 3:
            put(bytes, fields16[below(2)], be16(quint16(interesting32(bytes.size()))));
            break;
        case 4:
            bytes.truncate(below(bytes.size() + 1));
            break;
        case 5: {
            QByteArray inserted(1 + below(40), Qt::Uninitialized);
            for (char &c : inserted)
                c = char(below(256));
            bytes.insert(below(bytes.size() + 1), inserted);
            break;
        }
        case 6:
            bytes.insert(below(bytes.size() + 1), other.left(below(other.size() + 1)));
            break;
        case 7:
            bytes.remove(below(bytes.size() + 1), 1 + below(32));
            break;
        case 8:
            // The header type and the encrypted marker.
            put(bytes, 19 + below(2), QByteArray(1, char(below(256))));
            break;
        case 9:
            // The body's version and type bytes.
            put(bytes, 21 + below(2), QByteArray(1, char(below(256))));
            break;
        }
    }

    QRandomGenerator m_rng;
};

// The receive state machine, without its threads: find the magic, size the frame, wait for
// it, unpack, skip. False once the stream is beyond repair.
bool drain(NearfieldProtocolAdapt &adapt, ReceiveBuffer &buffer, int *packages)
{
    for (;;) {
        qint64 offset = -1;
        const int magic = adapt.findMagic(&buffer, offset);
        if (magic == NearfieldFrameCodec::MagicWait)
            return true;
        if (magic == NearfieldFrameCodec::MagicMissing) {
            buffer.clear();
            return true;
        }
        if (offset < 0 || offset > buffer.size())
            return false;
        buffer.skip(offset);
        const qint64 size = adapt.packageSize(&buffer);
        if (size < 0)
            return false;
        if (size > buffer.capacity())
            return false;
        if (size == 0 || buffer.size() < size)
            return true;
        const auto package = std::dynamic_pointer_cast<NearfieldPackage>(adapt.unpack(&buffer));
        if (package) {
            const auto body = std::dynamic_pointer_cast<AdaptDataPackage>(package->getAdaptPackage());
            if (body && body->getData().size() > size)
                return false;
            ++*packages;
        }
        buffer.skip(size);
    }
}

} // namespace

class tst_HostileFrames : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void unpackMutatedFrames();
    void bodyFactoryOnMutatedBodies();
    void framingMutatedStreams_data();
    void framingMutatedStreams();
};

void tst_HostileFrames::initTestCase()
{
    // Thousands of refused frames would each log a line.
    QLoggingCategory::setFilterRules(QStringLiteral("meridel_nearfield.info=false"));
}

void tst_HostileFrames::unpackMutatedFrames()
{
    const QVector<Seed> seeds = seedFrames();
    QVERIFY(seeds.size() >= 20);
    Mutator mutator(kSeed);
    int unpacked = 0;
    for (int i = 0; i < kInputs; ++i) {
        const Seed &seed = seeds.at(mutator.below(seeds.size()));
        const QByteArray input = mutator.mutate(seed.frame, seeds.at(mutator.below(seeds.size())).frame);
        NearfieldUnPackProcesser unpacker;
        unpacker.setKey(tokenFor(seed.codecId));
        auto package = std::make_shared<NearfieldPackage>();
        if (!unpacker.unPack(input, package))
            continue;
        ++unpacked;
        const auto body = std::dynamic_pointer_cast<AdaptDataPackage>(package->getAdaptPackage());
        QVERIFY2(!body || body->getData().size() <= input.size(), qPrintable(QString::number(i)));
    }
    // The mutations leave some frames readable, so the body readers ran too.
    QVERIFY(unpacked > 0);
}

void tst_HostileFrames::bodyFactoryOnMutatedBodies()
{
    const QVector<Seed> seeds = seedFrames();
    Mutator mutator(kSeed + 1);
    const ProtocolType headerTypes[] = {ProtocolType::Ping, ProtocolType::Pong, ProtocolType::Auth,
                                        ProtocolType::Ack, ProtocolType::Common, ProtocolType::Unknown};
    for (int i = 0; i < kInputs; ++i) {
        const QByteArray frame = seeds.at(mutator.below(seeds.size())).frame;
        const QByteArray body = mutator.mutate(frame.mid(PackageHeaderLength), frame);
        const auto result = AdaptPackageFactory::createAdaptPackage(headerTypes[mutator.below(6)], body);
        QVERIFY2(!result.body || result.body->getData().size() <= body.size(), qPrintable(QString::number(i)));
    }
}

void tst_HostileFrames::framingMutatedStreams_data()
{
    QTest::addColumn<int>("capacity");
    // A small ring wraps and fills often; the default one is what a connection uses.
    QTest::newRow("small ring") << 4096;
    QTest::newRow("receive buffer") << int(ReceiveBufferSize);
}

void tst_HostileFrames::framingMutatedStreams()
{
    QFETCH(int, capacity);
    const QVector<Seed> seeds = seedFrames();
    Mutator mutator(kSeed + 2 + quint32(capacity));
    for (int i = 0; i < kInputs / 3; ++i) {
        const Seed &seed = seeds.at(mutator.below(seeds.size()));
        auto *unpacker = new NearfieldUnPackProcesser();
        unpacker->setKey(tokenFor(seed.codecId));
        NearfieldProtocolAdapt adapt{std::unique_ptr<UnPackProcesser>(unpacker)};
        ReceiveBuffer buffer(capacity);

        // A valid frame, a mutated one, a valid one, arriving in pieces of any size.
        const QByteArray stream = seeds.at(mutator.below(seeds.size())).frame
                                  + mutator.mutate(seed.frame, seeds.at(mutator.below(seeds.size())).frame)
                                  + seed.frame;
        int packages = 0;
        bool alive = true;
        for (int at = 0; alive && at < stream.size();) {
            const int piece = 1 + mutator.below(mutator.below(2) ? 64 : 4096);
            const QByteArray bytes = stream.mid(at, piece);
            at += int(buffer.append(bytes));
            alive = drain(adapt, buffer, &packages);
            if (alive && buffer.isFull())
                alive = false; // the controller would wait; a frame that fits never gets here
        }
        QVERIFY2(buffer.size() <= capacity, qPrintable(QString::number(i)));
        // The first frame is untouched, so it comes out whatever follows it.
        QVERIFY2(packages >= 1 || !alive, qPrintable(QString::number(i)));
    }
}

QTEST_GUILESS_MAIN(tst_HostileFrames)
#include "tst_hostileframes.moc"
