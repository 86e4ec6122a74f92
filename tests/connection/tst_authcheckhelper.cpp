#include "nearfield/connection/AuthCheckHelper.h"
#include "nearfield/core/CommonSignalObject_p.h"
#include "nearfield/core/IAuthHandlerDelegate.h"
#include "nearfield/core/NearDataCacheManager_p.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldJson_p.h"
#include "nearfield/core/SocketReply.h"

#include "LinkedChannels.h"
#include "ReplyTypes.h"
#include "StandingChannel.h"
#include "LogCapture.h"

#include <QtTest>

using namespace Nearfield;

namespace {

const QString kLocalToken = QStringLiteral("Ab3dEf7hIj1lMn5p");
const QString kLocalSecret = QStringLiteral("q8W2e4R6t8Y0u2I4o6P8a0S2d4F6g8H0");
const QString kHostToken = QStringLiteral("HostGrantedToken0001");
const QString kHostSecret = QStringLiteral("Zz9yXx8wVv7uTt6sRr5qPp4oNn3mLl2k");

QVariantMap grant(const QString &token, const QString &secret, int code = 0)
{
    return {{"code", code}, {"msg", QString()}, {"token", token}, {"secret_key", secret},
            {"expire", qint64(86400000)}, {"timestamp", QDateTime::currentMSecsSinceEpoch()}, {"type", 1}};
}

// A host's "AuthHandler": grants its own token, confirms only that token, and can be told
// to hold its answers, to fail checks or to answer them ok with a refusing code.
class TestAuthHandler : public IAuthHandlerDelegate
{
public:
    void requestToken(const Callback &callback) override
    {
        ++tokenRequests;
        if (holdTokenAnswers) {
            heldToken = callback;
            return;
        }
        callback(true, grant(token, secret));
    }
    void requestSecret(const QString &peerToken, const Callback &callback) override
    {
        checkedTokens.append(peerToken);
        if (holdCheckAnswers) {
            heldCheck = callback;
            return;
        }
        if (failedChecksLeft > 0) {
            --failedChecksLeft;
            callback(false, {});
            return;
        }
        if (peerToken != token) {
            callback(false, {{"code", 1}, {"msg", "wrong token"}});
            return;
        }
        callback(true, grant(token, secret, checkCode));
    }
    bool canUseTokenCache() override { return false; }

    QString token = kHostToken;
    QString secret = kHostSecret;
    bool holdTokenAnswers = false;
    bool holdCheckAnswers = false;
    int failedChecksLeft = 0;
    int checkCode = 0;
    int tokenRequests = 0;
    QStringList checkedTokens;
    Callback heldToken;
    Callback heldCheck;
};

struct StateRecorder
{
    explicit StateRecorder(NearfieldObserverCenter *center)
        : spy(center, &NearfieldObserverCenter::socketConnectStateChange)
    {
    }
    int count(ConnectSocketState state, ConnectSocketError error) const
    {
        int found = 0;
        for (const QList<QVariant> &args : spy) {
            const SocketReply reply = args.at(0).value<SocketReply>();
            if (reply.getConnectState() == state && reply.getErrorCode() == error)
                ++found;
        }
        return found;
    }
    QSignalSpy spy;
};

std::shared_ptr<TestAuthHandler> registerHandler(ChannelSide &side)
{
    auto handler = std::make_shared<TestAuthHandler>();
    side.services.handlerManager->addHandler(handler);
    return handler;
}

} // namespace

class tst_AuthCheckHelper : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void localDelegatesAdmitEachOther();
    void hostDelegateAdmitsWithItsToken();
    void foreignTokenRefused();
    void noRequesterFailsAtOnce_data();
    void noRequesterFailsAtOnce();
    void acceptedSideWaitsForPeerRequest();
    void retriedCheckAsksAboutPeerToken();
    void okCheckWithRefusingCodePublishesNothing();
    void unaskedGrantIgnored();
    void acceptedSideAdmitsOnlyAfterCheckingPeer_data();
    void acceptedSideAdmitsOnlyAfterCheckingPeer();
    void acceptedSideOffersOnceItsPeerIsChecked();
    void watchdogReportsOnce();
    void answerLeavesBeforeEncipheredPackages();
    void tokensAndSecretsNeverLogged();

private:
    std::unique_ptr<LogCapture> m_log;
};

void tst_AuthCheckHelper::initTestCase()
{
    NearObjectManager::instance();
    registerReplyTypes();
}

void tst_AuthCheckHelper::init()
{
    NearDataCacheManager::instance()->setData({{"LocalAuthToken", kLocalToken}, {"LocalAuthSecretKey", kLocalSecret}});
    m_log = std::make_unique<LogCapture>();
}

void tst_AuthCheckHelper::cleanup()
{
    m_log.reset();
    NearDataCacheManager::instance()->setData({});
}

void tst_AuthCheckHelper::localDelegatesAdmitEachOther()
{
    ChannelSide a(1), b(2);
    QVERIFY(a.init(3));
    QVERIFY(b.init(-1));
    link(a, b);
    QSignalSpy publishedA(a.channel->getAuthCheckHelper(), &AuthCheckHelper::updateToken);
    QSignalSpy publishedB(b.channel->getAuthCheckHelper(), &AuthCheckHelper::updateToken);

    a.channel->onSuspend();
    QTRY_COMPARE(publishedA.count(), 1);
    QCOMPARE(publishedB.count(), 1);
    QVERIFY(a.channel->hasPublishedToken());
    QVERIFY(b.channel->hasPublishedToken());
    const TokenInfo tokenA = publishedA.at(0).at(0).value<TokenInfo>();
    const TokenInfo tokenB = publishedB.at(0).at(0).value<TokenInfo>();
    QCOMPARE(tokenA.token, kLocalToken);
    QCOMPARE(tokenB.token, kLocalToken);
    QCOMPARE(tokenA.secretKey, kLocalSecret);
    QCOMPARE(tokenB.secretKey, kLocalSecret);
    // The accepted side takes the auth type of the request it received.
    QCOMPARE(b.channel->getAuthCheckHelper()->authType(), 3);
    // Offer and answer travel in clear under header type -1: no key exists yet to encrypt them.
    QCOMPARE(a.channel->sentPackages.size(), size_t(1));
    QCOMPARE(a.channel->sentPackages[0].headerType, qint32(ProtocolType::Auth));
    QVERIFY(!a.channel->sentPackages[0].body->getEncrypt());
    AuthInfo answer;
    QVERIFY(parseAuthJson(b.channel->sentPackages.at(0).body->getData(), &answer));
    QVERIFY(answer.hasResult);
    QCOMPARE(answer.resultCode, 0);
}

void tst_AuthCheckHelper::hostDelegateAdmitsWithItsToken()
{
    ChannelSide a(1), b(2);
    auto handlerA = registerHandler(a);
    auto handlerB = registerHandler(b);
    QVERIFY(a.init(1));
    QVERIFY(b.init(-1));
    link(a, b);
    QSignalSpy publishedA(a.channel->getAuthCheckHelper(), &AuthCheckHelper::updateToken);

    a.channel->onSuspend();
    QTRY_COMPARE(publishedA.count(), 1);
    QVERIFY(b.channel->hasPublishedToken());
    QCOMPARE(handlerA->tokenRequests, 1);
    QCOMPARE(handlerB->checkedTokens, QStringList{kHostToken});
    QCOMPARE(publishedA.at(0).at(0).value<TokenInfo>().secretKey, kHostSecret);
    QCOMPARE(a.channel->getAuthCheckHelper()->getToken(), kHostToken);
}

void tst_AuthCheckHelper::foreignTokenRefused()
{
    // A offers a token of its host's delegate; B admits with the local delegate only.
    ChannelSide a(1), b(2);
    registerHandler(a);
    QVERIFY(a.init(3));
    QVERIFY(b.init(-1));
    link(a, b);
    StateRecorder statesB(b.services.observerCenter.get());
    QSignalSpy publishedA(a.channel->getAuthCheckHelper(), &AuthCheckHelper::updateToken);

    StateRecorder statesA(a.services.observerCenter.get());
    b.channel->getAuthCheckHelper()->setRefusalLingerMs(20);
    a.channel->onSuspend();
    QTRY_COMPARE(statesB.count(SocketFailed, SocketTokenUpdateFailed), 1);
    QVERIFY(!b.channel->hasPublishedToken());
    QVERIFY(!a.channel->hasPublishedToken());
    QCOMPARE(publishedA.count(), 0);
    // B's one answer is a refusal, no admission; A hears it as a refused token (24), not as a
    // closed connection.
    QCOMPARE(b.channel->sentPackages.size(), size_t(1));
    AuthInfo answer;
    QVERIFY(parseAuthJson(b.channel->sentPackages.front().body->getData(), &answer));
    QVERIFY(answer.hasResult);
    QVERIFY(answer.resultCode != 0);
    QTRY_COMPARE(statesA.count(SocketFailed, SocketTokenUpdateFailed), 1);
}

void tst_AuthCheckHelper::noRequesterFailsAtOnce_data()
{
    QTest::addColumn<qint32>("verifyType");
    QTest::addColumn<bool>("localSettings");
    QTest::newRow("type 2") << 2 << true;
    QTest::newRow("type 7") << 7 << true;
    QTest::newRow("type 3 without local settings") << 3 << false;
}

void tst_AuthCheckHelper::noRequesterFailsAtOnce()
{
    // Regression: a channel that could never get a token left its queue suspended for ever.
    QFETCH(qint32, verifyType);
    QFETCH(bool, localSettings);
    if (!localSettings)
        NearDataCacheManager::instance()->setData({});
    ChannelSide a(1);
    QVERIFY(a.init(verifyType));
    StateRecorder states(a.services.observerCenter.get());

    a.channel->onSuspend();
    QCOMPARE(states.count(SocketFailed, SocketTokenUpdateFailed), 1);
    QCOMPARE(states.spy.count(), 1);
    QVERIFY(a.channel->sentPackages.empty());
}

void tst_AuthCheckHelper::acceptedSideWaitsForPeerRequest()
{
    // Regression: an accepted channel that needed a key before the peer's first request ended
    // the connection at once (error 24), though the request could be on its way.
    ChannelSide a(1), b(2);
    QVERIFY(a.init(3));
    QVERIFY(b.init(-1));
    link(a, b);
    StateRecorder statesB(b.services.observerCenter.get());
    QSignalSpy publishedB(b.channel->getAuthCheckHelper(), &AuthCheckHelper::updateToken);

    b.channel->onSuspend();
    QCOMPARE(statesB.spy.count(), 0);
    QVERIFY(b.channel->sentPackages.empty());
    a.channel->onSuspend();
    QTRY_COMPARE(publishedB.count(), 1);
    QCOMPARE(statesB.count(SocketFailed, SocketTokenUpdateFailed), 0);

    // Without any request from the peer the watchdog still ends the wait, once.
    ChannelSide c(3);
    c.services.watchdogIntervalMs = 30;
    QVERIFY(c.init(-1));
    StateRecorder statesC(c.services.observerCenter.get());
    c.channel->onSuspend();
    c.channel->onSuspend();
    QTRY_COMPARE(statesC.count(SocketFailed, SocketTokenUpdateFailed), 1);
    QTest::qWait(100);
    QCOMPARE(statesC.spy.count(), 1);
}

void tst_AuthCheckHelper::retriedCheckAsksAboutPeerToken()
{
    // Regression: the retry asked about the empty token of the failed answer.
    ChannelSide a(1), b(2);
    registerHandler(a);
    auto handlerB = registerHandler(b);
    handlerB->failedChecksLeft = 1;
    QVERIFY(a.init(1));
    QVERIFY(b.init(-1));
    link(a, b);
    QSignalSpy publishedA(a.channel->getAuthCheckHelper(), &AuthCheckHelper::updateToken);

    a.channel->onSuspend();
    QTRY_COMPARE(publishedA.count(), 1);
    QCOMPARE(handlerB->checkedTokens, QStringList({kHostToken, kHostToken}));
    QVERIFY(b.channel->hasPublishedToken());
}

void tst_AuthCheckHelper::okCheckWithRefusingCodePublishesNothing()
{
    // Regression: B published a record its delegate answered with a refusing code.
    ChannelSide a(1), b(2);
    auto handlerA = registerHandler(a);
    auto handlerB = registerHandler(b);
    handlerB->checkCode = 5;
    QVERIFY(a.init(1));
    QVERIFY(b.init(-1));
    link(a, b);

    a.channel->onSuspend();
    QTRY_VERIFY(!b.channel->sentPackages.empty());
    AuthInfo answer;
    QVERIFY(parseAuthJson(b.channel->sentPackages.at(0).body->getData(), &answer));
    QVERIFY(answer.hasResult);
    QCOMPARE(answer.resultCode, 2);
    QVERIFY(!b.channel->hasPublishedToken());
    // The refused offer makes A ask its delegate again, not its cache.
    QTRY_VERIFY(handlerA->tokenRequests >= 2);
    QVERIFY(!a.channel->hasPublishedToken());
}

void tst_AuthCheckHelper::unaskedGrantIgnored()
{
    // Regression: any answer with result 0 admitted, even one nobody asked for.
    ChannelSide a(1);
    auto handlerA = registerHandler(a);
    handlerA->holdTokenAnswers = true;
    QVERIFY(a.init(1));
    QSignalSpy published(a.channel->getAuthCheckHelper(), &AuthCheckHelper::updateToken);
    a.channel->onSuspend();
    QCOMPARE(handlerA->tokenRequests, 1);

    AuthInfo unasked;
    unasked.token = kHostToken;
    unasked.hasResult = true;
    unasked.resultCode = 0;
    Q_EMIT a.channel->getSignalObject()->reciveAuthCheck(unasked);
    QCOMPARE(published.count(), 0);

    // Once the offer is out, the answer to it counts.
    handlerA->heldToken(true, grant(kHostToken, kHostSecret));
    QCOMPARE(a.channel->sentPackages.size(), size_t(1));
    Q_EMIT a.channel->getSignalObject()->reciveAuthCheck(unasked);
    QCOMPARE(published.count(), 1);
    QVERIFY(a.channel->hasPublishedToken());
}

void tst_AuthCheckHelper::acceptedSideAdmitsOnlyAfterCheckingPeer_data()
{
    QTest::addColumn<bool>("peerRequestsFirst");
    QTest::addColumn<bool>("checkPasses");
    QTest::newRow("no request, host delegate") << false << false;
    QTest::newRow("request with a check pending, refused") << true << false;
    QTest::newRow("request with a check pending, confirmed") << true << true;
}

void tst_AuthCheckHelper::acceptedSideAdmitsOnlyAfterCheckingPeer()
{
    // Regression: an accepted channel whose queue waited for a key offered its own token, and a
    // peer that merely answered that offer with result 0 was admitted without showing a token.
    QFETCH(bool, peerRequestsFirst);
    QFETCH(bool, checkPasses);
    ChannelSide b(2);
    auto handlerB = registerHandler(b);
    handlerB->holdCheckAnswers = true;
    QVERIFY(b.init(-1));
    AuthCheckHelper *helper = b.channel->getAuthCheckHelper();
    helper->setWatchdogIntervalMs(5000);
    QSignalSpy published(helper, &AuthCheckHelper::updateToken);

    AuthInfo request;
    request.token = checkPasses ? kHostToken : QStringLiteral("forged");
    request.verifyType = 1;
    if (peerRequestsFirst)
        Q_EMIT b.channel->getSignalObject()->reciveAuthCheck(request);
    // Something of B's waits for a key, as when B answers a package of an unknown type.
    b.channel->onSuspend();
    for (const SentPackage &sent : b.channel->sentPackages) {
        AuthInfo offer;
        QVERIFY(parseAuthJson(sent.body->getData(), &offer));
        QVERIFY2(offer.hasResult, "accepted side offered its own token to an unchecked peer");
    }
    AuthInfo grantAnswer;
    grantAnswer.hasResult = true;
    grantAnswer.resultCode = 0;
    Q_EMIT b.channel->getSignalObject()->reciveAuthCheck(grantAnswer);
    QCOMPARE(published.count(), 0);
    QVERIFY(!b.channel->hasPublishedToken());

    if (!peerRequestsFirst)
        return;
    QVERIFY(handlerB->heldCheck);
    const IAuthHandlerDelegate::Callback check = std::exchange(handlerB->heldCheck, {});
    if (!checkPasses) {
        check(true, grant(kHostToken, kHostSecret, 1));
        QCOMPARE(published.count(), 0);
        QVERIFY(!b.channel->hasPublishedToken());
        return;
    }
    check(true, grant(kHostToken, kHostSecret));
    QCOMPARE(published.count(), 1);
    QVERIFY(b.channel->hasPublishedToken());
    // The check's answer is the only auth package B sent.
    QCOMPARE(b.channel->sentPackages.size(), size_t(1));
    AuthInfo answer;
    QVERIFY(parseAuthJson(b.channel->sentPackages.at(0).body->getData(), &answer));
    QVERIFY(answer.hasResult);
    QCOMPARE(answer.resultCode, 0);
}

void tst_AuthCheckHelper::acceptedSideOffersOnceItsPeerIsChecked()
{
    // A key that lapses later on an admitted accepted channel still starts a round of its own.
    ChannelSide a(1), b(2);
    QVERIFY(a.init(3));
    QVERIFY(b.init(-1));
    link(a, b);
    a.channel->onSuspend();
    QTRY_VERIFY(a.channel->hasPublishedToken());
    QVERIFY(b.channel->hasPublishedToken());
    const size_t sentBefore = b.channel->sentPackages.size();
    QSignalSpy publishedB(b.channel->getAuthCheckHelper(), &AuthCheckHelper::updateToken);

    b.channel->onSuspend();
    QCOMPARE(b.channel->sentPackages.size(), sentBefore + 1);
    AuthInfo offer;
    QVERIFY(parseAuthJson(b.channel->sentPackages.back().body->getData(), &offer));
    QVERIFY(!offer.hasResult);
    QCOMPARE(offer.token, kLocalToken);
    QTRY_COMPARE(publishedB.count(), 1);
}

void tst_AuthCheckHelper::watchdogReportsOnce()
{
    ChannelSide a(1);
    auto handlerA = registerHandler(a);
    handlerA->holdTokenAnswers = true;
    a.services.watchdogIntervalMs = 30;
    QVERIFY(a.init(1));
    StateRecorder states(a.services.observerCenter.get());

    a.channel->onSuspend();
    a.channel->onSuspend();
    QTRY_COMPARE(states.count(SocketFailed, SocketTokenUpdateFailed), 1);
    QTest::qWait(100);
    QCOMPARE(states.spy.count(), 1);
    QCOMPARE(handlerA->tokenRequests, 1);
}

void tst_AuthCheckHelper::answerLeavesBeforeEncipheredPackages()
{
    // Regression: publishing before answering let a package enciphered with the new key reach
    // the peer ahead of the answer that gives the peer that key.
    auto handler = std::make_shared<TestAuthHandler>();
    handler->holdTokenAnswers = true;
    StandingChannel standing(handler);
    auto ack = NearObjectManager::instance()->getFree<AdaptDataPackage>();
    ack->setAdaptType(AdaptType::Message);
    ack->setPriority(SendPriority::Reply);
    ack->setEncrypt(true);
    ack->setData("{\"ver\":2,\"code\":0}");
    standing.channel->addtoQueue(qint32(ProtocolType::Ack), ack);
    // The queue waits for a key and starts a round of its own, which the delegate holds.
    QTRY_COMPARE(handler->tokenRequests, 1);
    QVERIFY(standing.socket->written.isEmpty());

    AuthInfo request;
    request.token = kHostToken;
    request.verifyType = 1;
    Q_EMIT standing.channel->getSignalObject()->reciveAuthCheck(request);
    QVERIFY(standing.channel->hasPublishedToken());
    QTRY_VERIFY(standing.socket->written.size() >= 21);
    const int firstFrame = standing.socket->written.size();
    QCOMPARE(qint8(standing.socket->written.at(19)), qint8(ProtocolType::Auth));
    Q_EMIT standing.socket->byteWritten(firstFrame);
    QTRY_VERIFY(standing.socket->written.size() > firstFrame + 21);
    QCOMPARE(qint8(standing.socket->written.at(firstFrame + 19)), qint8(ProtocolType::Ack));
    QCOMPARE(quint8(standing.socket->written.at(firstFrame + 20)), EncryptedMarker);
}

void tst_AuthCheckHelper::tokensAndSecretsNeverLogged()
{
    {
        ChannelSide a(1), b(2);
        QVERIFY(a.init(3));
        QVERIFY(b.init(-1));
        link(a, b);
        a.channel->onSuspend();
        QTRY_VERIFY(a.channel->hasPublishedToken());
    }
    {
        ChannelSide a(1), b(2);
        registerHandler(a);
        registerHandler(b);
        QVERIFY(a.init(1));
        QVERIFY(b.init(-1));
        link(a, b);
        a.channel->onSuspend();
        QTRY_VERIFY(a.channel->hasPublishedToken());
    }
    QVERIFY(!m_log->lines().isEmpty());
    QVERIFY(m_log->lines().join('\n').contains(kHostToken.left(4) + "****"));
    for (const QString &line : m_log->lines()) {
        for (const QString &secret : {kLocalToken, kLocalSecret, kHostToken, kHostSecret})
            QVERIFY2(!line.contains(secret, Qt::CaseInsensitive), qPrintable(line));
    }
}

QTEST_MAIN(tst_AuthCheckHelper)
#include "tst_authcheckhelper.moc"
