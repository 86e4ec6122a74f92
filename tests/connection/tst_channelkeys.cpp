#include "nearfield/connection/AdaptDataPackage.h"
#include "nearfield/connection/NearfieldPackProcesser.h"
#include "nearfield/connection/NearfieldPackage.h"
#include "nearfield/connection/NearfieldUnPackProcesser.h"
#include "nearfield/core/AuthInfo_p.h"
#include "nearfield/core/CommonSignalObject_p.h"
#include "nearfield/core/NearfieldJson_p.h"

#include "ReplyTypes.h"
#include "StandingChannel.h"

#include <QThread>
#include <QtTest>

using namespace Nearfield;

namespace {

const QString kToken = QStringLiteral("Gr4ntedToken0123");
const QString kSecret = QStringLiteral("k3Y0fTh3Gr4nt0123456789abcdefABC");

QMap<QString, QVariant> grant()
{
    return {{"code", 0}, {"token", kToken}, {"secret_key", kSecret}, {"expire", qint64(86400000)},
            {"timestamp", qint64(1)}, {"type", 1}};
}

TokenInfo grantedToken()
{
    TokenInfo info;
    parseTokenInfo(grant(), &info);
    return info;
}

// Grants its one token and knows it when asked to check it, both at once.
class GrantingAuthHandler : public IAuthHandlerDelegate
{
public:
    void requestToken(const Callback &callback) override { callback(true, grant()); }
    void requestSecret(const QString &token, const Callback &callback) override
    {
        if (token == kToken)
            callback(true, grant());
        else
            callback(true, {{"code", 1}});
    }
    bool canUseTokenCache() override { return false; }
};

QByteArray frame(ProtocolType type, qint64 taskId, const QByteArray &payload, const TokenInfo *key = nullptr,
                 quint8 version = AdaptBodyVersion)
{
    auto body = std::make_shared<AdaptDataPackage>();
    body->setAdaptType(AdaptType::Message);
    body->setVersion(version);
    body->setData(payload);
    auto package = std::make_shared<NearfieldPackage>();
    package->setHeaderType(type);
    package->setTaskId(taskId);
    package->setEncrypted(key != nullptr);
    package->setAdaptPackage(body);
    NearfieldPackProcesser packer;
    if (key)
        packer.setKey(*key);
    QByteArray bytes;
    packer.pack(package, bytes);
    return bytes;
}

QByteArray authFrame(qint64 taskId, bool hasResult)
{
    AuthInfo auth;
    auth.token = kToken;
    auth.verifyType = 3;
    auth.resultCode = 0;
    auth.hasResult = hasResult;
    return frame(ProtocolType::Auth, taskId, buildAuthJson(auth));
}

QByteArray encipheredAck(qint64 taskId, const QString &msg)
{
    AckInfo ack;
    ack.code = 0;
    ack.msg = msg;
    const TokenInfo key = grantedToken();
    return frame(ProtocolType::Ack, taskId, buildAckJson(ack), &key);
}

// The authentication packages among what a channel wrote, in order.
QList<AuthInfo> writtenAuth(const QByteArray &written)
{
    QList<AuthInfo> found;
    NearfieldUnPackProcesser unpacker;
    unpacker.setKey(grantedToken());
    int at = 0;
    while (at + PackageHeaderLength <= written.size()) {
        auto package = std::make_shared<NearfieldPackage>();
        const QByteArray rest = written.mid(at);
        unpacker.unPack(rest, package);
        const int size = PackageHeaderLength + package->getBodyLength();
        if (package->getBodyLength() < 0 || size > rest.size())
            break;
        AuthInfo auth;
        auto body = std::dynamic_pointer_cast<AdaptDataPackage>(package->getAdaptPackage());
        if (package->getHeaderType() == ProtocolType::Auth && body && parseAuthJson(body->getData(), &auth))
            found.append(auth);
        at += size;
    }
    return found;
}

} // namespace

class tst_ChannelKeys : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();

    void requesterDeciphersWhatArrivesWithTheAnswer();
    void checkerDeciphersWhatFollowsItsAnswer();
    void hostVersionFromTheWire_data();
    void hostVersionFromTheWire();
};

void tst_ChannelKeys::initTestCase()
{
    NearObjectManager::instance();
    registerReplyTypes();
}

void tst_ChannelKeys::requesterDeciphersWhatArrivesWithTheAnswer()
{
    // Regression: a package enciphered with the new key that came in the same read as the
    // answer was unpacked before the answer installed the key, and reached the handlers bare.
    StandingChannel requester(std::make_shared<GrantingAuthHandler>());
    QSignalSpy acks(requester.channel->getSignalObject(), &CommonSignalObject::reciveAck);
    // An acknowledgement needs a key: the queue waits for it and the offer goes out first.
    auto waiting = NearObjectManager::instance()->getFree<AdaptDataPackage>();
    waiting->setAdaptType(AdaptType::Message);
    waiting->setPriority(SendPriority::Reply);
    waiting->setEncrypt(true);
    requester.channel->addtoQueue(qint32(ProtocolType::Ack), waiting);
    QTRY_COMPARE(writtenAuth(requester.socket->written).size(), 1);
    const AuthInfo offer = writtenAuth(requester.socket->written).first();
    QCOMPARE(offer.token, kToken);
    QVERIFY(!offer.hasResult);

    requester.socket->deliver(authFrame(900, true) + encipheredAck(901, QStringLiteral("right behind the answer")));
    // A busy main thread: the parse thread has the whole read before the answer is handled.
    QThread::msleep(200);
    QTRY_COMPARE(acks.count(), 1);
    QCOMPARE(acks.at(0).at(0).toLongLong(), 901LL);
    QCOMPARE(acks.at(0).at(1).value<AckInfo>().msg, QStringLiteral("right behind the answer"));
    QVERIFY(requester.channel->hasPublishedToken());
    QCOMPARE(requester.failures, 0);
}

void tst_ChannelKeys::checkerDeciphersWhatFollowsItsAnswer()
{
    // The checking side holds the key before its answer leaves, so the requester's first
    // enciphered package, which follows the answer, is deciphered however soon it comes.
    StandingChannel checker(std::make_shared<GrantingAuthHandler>());
    QSignalSpy acks(checker.channel->getSignalObject(), &CommonSignalObject::reciveAck);
    checker.socket->deliver(authFrame(800, false));
    QTRY_COMPARE(writtenAuth(checker.socket->written).size(), 1);
    const AuthInfo answer = writtenAuth(checker.socket->written).first();
    QVERIFY(answer.hasResult);
    QCOMPARE(answer.resultCode, 0);

    checker.socket->deliver(encipheredAck(801, QStringLiteral("first after admission")));
    QThread::msleep(200);
    QTRY_COMPARE(acks.count(), 1);
    QCOMPARE(acks.at(0).at(1).value<AckInfo>().msg, QStringLiteral("first after admission"));
    QCOMPARE(checker.failures, 0);
}

void tst_ChannelKeys::hostVersionFromTheWire_data()
{
    QTest::addColumn<int>("versionByte");
    QTest::addColumn<int>("stored");
    QTest::newRow("1") << 1 << 1;
    QTest::newRow("2") << 2 << 2;
    QTest::newRow("3 kept as 2") << 3 << 2;
    QTest::newRow("127 kept as 2") << 127 << 2;
    QTest::newRow("128 reads negative: unknown") << 128 << 0;
    QTest::newRow("200 reads negative: unknown") << 200 << 0;
    QTest::newRow("255 reads negative: unknown") << 255 << 0;
}

void tst_ChannelKeys::hostVersionFromTheWire()
{
    // The version byte of a ping travels as a signed byte: from 128 up it arrives negative.
    QFETCH(int, versionByte);
    QFETCH(int, stored);
    StandingChannel standing;
    QSignalSpy pings(standing.channel->getSignalObject(), &CommonSignalObject::receivePing);
    standing.socket->deliver(frame(ProtocolType::Ping, 700, QByteArray(), nullptr, quint8(versionByte)));
    QTRY_COMPARE(pings.count(), 1);
    QCOMPARE(int(standing.channel->getHostVersion()), stored);
    if (stored == 0) {
        // Still unknown, so the next ping that tells a version sets it.
        standing.socket->deliver(frame(ProtocolType::Ping, 701, QByteArray(), nullptr, 1));
        QTRY_COMPARE(pings.count(), 2);
        QCOMPARE(int(standing.channel->getHostVersion()), 1);
    }
}

QTEST_MAIN(tst_ChannelKeys)
#include "tst_channelkeys.moc"
