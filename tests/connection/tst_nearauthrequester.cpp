#include "nearfield/connection/NearAuthRequester.h"
#include "nearfield/core/IAuthHandlerDelegate.h"
#include "LogCapture.h"

#include <QSemaphore>
#include <QtTest>

#include <thread>

using Nearfield::IAuthHandlerDelegate;
using Nearfield::NearAuthRequester;
using Nearfield::TokenInfo;
using Cache = Nearfield::NearAuthRequester::TokenCacheManager;

namespace {

// Records each request and keeps its callback so a case answers when and where it wants.
class FakeDelegate : public IAuthHandlerDelegate
{
public:
    explicit FakeDelegate(bool cacheAllowed) : m_cacheAllowed(cacheAllowed) {}

    void requestToken(const Callback &callback) override { tokenCallbacks.append(callback); }
    void requestSecret(const QString &token, const Callback &callback) override
    {
        secretTokens.append(token);
        secretCallbacks.append(callback);
    }
    bool canUseTokenCache() override { return m_cacheAllowed; }

    QList<Callback> tokenCallbacks;
    QList<Callback> secretCallbacks;
    QStringList secretTokens;

private:
    bool m_cacheAllowed;
};

QMap<QString, QVariant> grantMap(const QString &token, int code = 0)
{
    return {{"code", code},
            {"msg", QString()},
            {"token", token},
            {"secret_key", QByteArray("0123456789abcdef0123456789abcdef")},
            {"expire", qint64(60000)},
            {"timestamp", qint64(1700000000000)},
            {"type", 1}};
}

// Each case takes tokens of its own: the cache lives for the whole process.
QString uniqueToken(const char *tag)
{
    static int counter = 0;
    return QStringLiteral("%1-%2-token").arg(QLatin1String(tag)).arg(++counter);
}

} // namespace

class tst_NearAuthRequester : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void parseTokenInfo_data();
    void parseTokenInfo();

    void secondRequestOfAKindWaitsForTheFirst_data();
    void secondRequestOfAKindWaitsForTheFirst();
    void tokenRequestAndCheckRunTogether();
    void grantFromServerEntersCacheAndIsReused();
    void delegateWithoutCacheNeverReadsOrFeedsIt();
    void expiredCachedTokenIsNotReused();
    void refusedOrFailedAnswerPassesThrough_data();
    void refusedOrFailedAnswerPassesThrough();
    void checkUsesCacheAndKeepsCurrentToken();
    void callbackOnOtherThreadArrivesOnMainThread();
    void callbackAfterRequesterIsGoneIsHarmless();
    void lastReleaseOnDelegateThreadDeletesOnMainThread();

    void cacheRefusesBadRecords_data();
    void cacheRefusesBadRecords();
    void cacheReplacesRecordAndRestartsTimer();
    void cacheExpiryAndServerTime();
    void cacheLookupWithoutOutRecord();

    void logNeverShowsTokenInClear();

private:
    qint64 m_now = 0;

private:
    std::unique_ptr<LogCapture> m_log;
};

void tst_NearAuthRequester::init()
{
    m_now = 1000;
    Cache::instance()->setClock([this] { return m_now; });
    m_log = std::make_unique<LogCapture>();
}

void tst_NearAuthRequester::cleanup()
{
    m_log.reset();
    Cache::instance()->setClock({});
    Cache::instance()->setCurrentToken(QString());
}

void tst_NearAuthRequester::parseTokenInfo_data()
{
    QTest::addColumn<QVariantMap>("reply");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("secretKey");
    QTest::addColumn<qint64>("expire");
    QTest::addColumn<qint64>("timestamp");
    QTest::addColumn<int>("type");

    QTest::newRow("full grant") << QVariantMap(grantMap("abc")) << 0 << "abc"
                                << "0123456789abcdef0123456789abcdef" << qint64(60000)
                                << qint64(1700000000000) << 1;
    QTest::newRow("empty map") << QVariantMap() << 0 << QString() << QString() << qint64(0) << qint64(0) << 0;
    // The service sends numbers as JSON numbers or as text; both read as numbers.
    QTest::newRow("numbers as text") << QVariantMap{{"code", "7"}, {"expire", "5000000000"}, {"type", "3"}}
                                     << 7 << QString() << QString() << qint64(5000000000) << qint64(0) << 3;
    QTest::newRow("64-bit timestamp") << QVariantMap{{"timestamp", qint64(1) << 40}} << 0 << QString()
                                      << QString() << qint64(0) << (qint64(1) << 40) << 0;
}

void tst_NearAuthRequester::parseTokenInfo()
{
    QFETCH(QVariantMap, reply);
    TokenInfo info;
    info.msg = QStringLiteral("stale");
    NearAuthRequester::parseTokenInfo(reply, &info);
    QTEST(info.code, "code");
    QTEST(info.token, "token");
    QTEST(info.secretKey, "secretKey");
    QTEST(info.expire, "expire");
    QTEST(info.timestamp, "timestamp");
    QTEST(info.type, "type");
    QCOMPARE(info.msg, reply.value("msg").toString());
    NearAuthRequester::parseTokenInfo(reply, nullptr);
}

void tst_NearAuthRequester::secondRequestOfAKindWaitsForTheFirst_data()
{
    QTest::addColumn<bool>("check");
    QTest::addColumn<QString>("busyLine");
    QTest::newRow("token request") << false << "reqesting auth";
    QTest::newRow("check") << true << "requesting auth check";
}

void tst_NearAuthRequester::secondRequestOfAKindWaitsForTheFirst()
{
    QFETCH(bool, check);
    QFETCH(QString, busyLine);
    auto delegate = std::make_shared<FakeDelegate>(false);
    auto requester = NearAuthRequester::create(delegate);
    QSignalSpy spy(requester.get(), check ? &NearAuthRequester::authCheckReady : &NearAuthRequester::authReady);
    const QString token = uniqueToken("busy");
    auto request = [&] {
        if (check)
            requester->requestCheckAuth(token);
        else
            requester->requestAuth();
    };
    auto pending = [&] { return check ? delegate->secretCallbacks : delegate->tokenCallbacks; };

    request();
    request();
    QCOMPARE(pending().size(), 1);
    QVERIFY(m_log->lines().last().endsWith(busyLine));

    pending().first()(true, grantMap(token));
    QCOMPARE(spy.count(), 1);
    // The flag clears with the answer, good or bad.
    request();
    QCOMPARE(pending().size(), 2);
    pending().last()(false, {});
    request();
    QCOMPARE(pending().size(), 3);
}

void tst_NearAuthRequester::tokenRequestAndCheckRunTogether()
{
    auto delegate = std::make_shared<FakeDelegate>(false);
    auto requester = NearAuthRequester::create(delegate);
    requester->requestAuth();
    requester->requestCheckAuth(uniqueToken("peer"));
    QCOMPARE(delegate->tokenCallbacks.size(), 1);
    QCOMPARE(delegate->secretCallbacks.size(), 1);
}

void tst_NearAuthRequester::grantFromServerEntersCacheAndIsReused()
{
    const QString token = uniqueToken("server");
    auto delegate = std::make_shared<FakeDelegate>(true);
    auto first = NearAuthRequester::create(delegate);
    QSignalSpy firstSpy(first.get(), &NearAuthRequester::authReady);
    first->requestAuth();
    QCOMPARE(delegate->tokenCallbacks.size(), 1);
    delegate->tokenCallbacks.first()(true, grantMap(token));
    QCOMPARE(firstSpy.count(), 1);
    QCOMPARE(first->getTokenInfo().token, token);
    QCOMPARE(Cache::instance()->currentToken(), token);

    // A later channel of the process reuses the token without asking, and at once.
    auto second = NearAuthRequester::create(delegate);
    QSignalSpy secondSpy(second.get(), &NearAuthRequester::authReady);
    second->requestAuth();
    QCOMPARE(delegate->tokenCallbacks.size(), 1);
    QCOMPARE(secondSpy.count(), 1);
    QCOMPARE(secondSpy.first().at(0).value<TokenInfo>().token, token);
    QCOMPARE(secondSpy.first().at(1).toBool(), true);
    QCOMPARE(second->getTokenInfo().secretKey, QStringLiteral("0123456789abcdef0123456789abcdef"));
    QVERIFY(m_log->lines().contains(QStringLiteral("Nearfield::NearAuthRequester::requestAuth find cache token")));

    // After the peer refused the cached token, the next request goes to the delegate, and its
    // new grant becomes the process's current token.
    second->requestAuth(false);
    QCOMPARE(delegate->tokenCallbacks.size(), 2);
    const QString renewed = uniqueToken("renewed");
    delegate->tokenCallbacks.last()(true, grantMap(renewed));
    QCOMPARE(second->getTokenInfo().token, renewed);
    QCOMPARE(Cache::instance()->currentToken(), renewed);
}

void tst_NearAuthRequester::delegateWithoutCacheNeverReadsOrFeedsIt()
{
    // Regression: a local grant must never become the token a later channel offers to a
    // token service.
    const QString serverToken = uniqueToken("cached");
    Cache::instance()->addTokenCache(TokenInfo{0, QString(), serverToken, "k", 60000, 1, 1});
    Cache::instance()->setCurrentToken(serverToken);

    auto local = std::make_shared<FakeDelegate>(false);
    auto requester = NearAuthRequester::create(local);
    requester->requestAuth();
    QCOMPARE(local->tokenCallbacks.size(), 1);
    const QString localToken = uniqueToken("local");
    local->tokenCallbacks.first()(true, grantMap(localToken));
    QCOMPARE(requester->getTokenInfo().token, localToken);
    QCOMPARE(Cache::instance()->currentToken(), serverToken);
    QVERIFY(Cache::instance()->isTokenExpired(localToken));

    requester->requestCheckAuth(serverToken);
    QCOMPARE(local->secretCallbacks.size(), 1);
    local->secretCallbacks.first()(true, grantMap(localToken));
    TokenInfo out;
    QVERIFY(!Cache::instance()->getValidTokenCache(localToken, &out));
}

void tst_NearAuthRequester::expiredCachedTokenIsNotReused()
{
    // Regression: a lapsed token was handed out by the cache and offered to the peer again.
    const QString token = uniqueToken("lapsing");
    auto delegate = std::make_shared<FakeDelegate>(true);
    auto requester = NearAuthRequester::create(delegate);
    requester->requestAuth();
    delegate->tokenCallbacks.first()(true, grantMap(token));

    m_now += 60000;
    auto later = NearAuthRequester::create(delegate);
    later->requestAuth();
    QCOMPARE(delegate->tokenCallbacks.size(), 2);
}

void tst_NearAuthRequester::refusedOrFailedAnswerPassesThrough_data()
{
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("expectedToken");
    QTest::newRow("ok with code 1") << true << 1 << "refused";
    QTest::newRow("failed") << false << 0 << QString();
}

void tst_NearAuthRequester::refusedOrFailedAnswerPassesThrough()
{
    QFETCH(bool, ok);
    QFETCH(int, code);
    QFETCH(QString, expectedToken);
    auto delegate = std::make_shared<FakeDelegate>(true);
    auto requester = NearAuthRequester::create(delegate);
    TokenInfo current;
    current.token = QStringLiteral("current");
    requester->setTokenInfo(current);
    const QString before = Cache::instance()->currentToken();
    QSignalSpy spy(requester.get(), &NearAuthRequester::authReady);

    requester->requestAuth();
    delegate->tokenCallbacks.first()(ok, grantMap(QStringLiteral("refused"), code));

    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.first().at(1).toBool(), ok);
    const TokenInfo passed = spy.first().at(0).value<TokenInfo>();
    QCOMPARE(passed.token, expectedToken);
    QCOMPARE(passed.code, code);
    QCOMPARE(requester->getTokenInfo().token, QStringLiteral("current"));
    QCOMPARE(Cache::instance()->currentToken(), before);
    QVERIFY(Cache::instance()->isTokenExpired(QStringLiteral("refused")));
}

void tst_NearAuthRequester::checkUsesCacheAndKeepsCurrentToken()
{
    const QString peerToken = uniqueToken("peer");
    auto delegate = std::make_shared<FakeDelegate>(true);
    auto requester = NearAuthRequester::create(delegate);
    QSignalSpy spy(requester.get(), &NearAuthRequester::authCheckReady);
    const QString before = Cache::instance()->currentToken();

    requester->requestCheckAuth(peerToken);
    QCOMPARE(delegate->secretTokens, QStringList{peerToken});
    delegate->secretCallbacks.first()(true, grantMap(peerToken));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(requester->getTokenInfo().token, peerToken);
    QCOMPARE(Cache::instance()->currentToken(), before);

    // The confirmed token is now known: a second check is answered from the cache.
    auto other = NearAuthRequester::create(delegate);
    QSignalSpy otherSpy(other.get(), &NearAuthRequester::authCheckReady);
    other->requestCheckAuth(peerToken);
    QCOMPARE(delegate->secretCallbacks.size(), 1);
    QCOMPARE(otherSpy.count(), 1);
    QCOMPARE(otherSpy.first().at(0).value<TokenInfo>().token, peerToken);
}

void tst_NearAuthRequester::callbackOnOtherThreadArrivesOnMainThread()
{
    auto delegate = std::make_shared<FakeDelegate>(false);
    auto requester = NearAuthRequester::create(delegate);
    QThread *seenOn = nullptr;
    connect(requester.get(), &NearAuthRequester::authReady, this, [&] { seenOn = QThread::currentThread(); });
    requester->requestAuth();
    const QString token = uniqueToken("thread");
    std::thread worker([&] { delegate->tokenCallbacks.first()(true, grantMap(token)); });
    worker.join();
    QCOMPARE(seenOn, nullptr);
    QTRY_COMPARE(seenOn, QThread::currentThread());
    QCOMPARE(requester->getTokenInfo().token, token);
}

void tst_NearAuthRequester::callbackAfterRequesterIsGoneIsHarmless()
{
    // The channel that asked is gone: a grant arriving now is nobody's, so it neither enters
    // the shared cache nor becomes the token that new channels offer.
    auto delegate = std::make_shared<FakeDelegate>(true);
    auto requester = NearAuthRequester::create(delegate);
    requester->requestAuth();
    const QString checked = uniqueToken("gone-check");
    requester->requestCheckAuth(checked);
    QCOMPARE(delegate->tokenCallbacks.size(), 1);
    QCOMPARE(delegate->secretCallbacks.size(), 1);
    const QString current = Cache::instance()->currentToken();
    requester.reset();
    const QString granted = uniqueToken("gone");
    delegate->tokenCallbacks.first()(true, grantMap(granted));
    delegate->secretCallbacks.first()(true, grantMap(checked));
    QCoreApplication::processEvents();
    TokenInfo found;
    QVERIFY(!Cache::instance()->getValidTokenCache(granted, &found));
    QVERIFY(!Cache::instance()->getValidTokenCache(checked, &found));
    QCOMPARE(Cache::instance()->currentToken(), current);
}

void tst_NearAuthRequester::lastReleaseOnDelegateThreadDeletesOnMainThread()
{
    // Regression: held by a plain shared pointer, a requester whose owner let go while the
    // delegate's answer was on its way on a worker thread was deleted on that worker.
    auto delegate = std::make_shared<FakeDelegate>(false);
    auto requester = NearAuthRequester::create(delegate);
    QThread *destroyedOn = nullptr;
    connect(requester.get(), &QObject::destroyed, [&destroyedOn] { destroyedOn = QThread::currentThread(); });
    QSemaphore answering;
    QSemaphore letGo;
    // Runs on the delegate's thread while its answer holds the requester.
    connect(
        requester.get(), &NearAuthRequester::safeAuthReady, requester.get(),
        [&] {
            answering.release();
            letGo.acquire();
        },
        Qt::DirectConnection);
    requester->requestAuth();
    std::thread worker([&] { delegate->tokenCallbacks.first()(true, grantMap(uniqueToken("last"))); });
    QVERIFY(answering.tryAcquire(1, 5000));
    requester.reset();
    letGo.release();
    worker.join();
    QTRY_VERIFY(destroyedOn);
    QCOMPARE(destroyedOn, QThread::currentThread());
}

void tst_NearAuthRequester::cacheRefusesBadRecords_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<int>("code");
    QTest::newRow("empty token") << QString() << 0;
    QTest::newRow("code 1") << uniqueToken("code1") << 1;
    QTest::newRow("code -1") << uniqueToken("codeminus") << -1;
}

void tst_NearAuthRequester::cacheRefusesBadRecords()
{
    QFETCH(QString, token);
    QFETCH(int, code);
    Cache::instance()->addTokenCache(TokenInfo{code, QString(), token, "k", 60000, 5, 1});
    QVERIFY(m_log->lines().last().endsWith(QStringLiteral("tokeninfo is error")));
    TokenInfo out;
    QVERIFY(!Cache::instance()->getValidTokenCache(token, &out));
    QVERIFY(Cache::instance()->isTokenExpired(token));
    QCOMPARE(Cache::instance()->getCachedServerTime(token), qint64(0));
}

void tst_NearAuthRequester::cacheReplacesRecordAndRestartsTimer()
{
    const QString token = uniqueToken("twice");
    Cache *cache = Cache::instance();
    cache->addTokenCache(TokenInfo{0, "first", token, "k1", 1000, 100, 1});
    m_now += 900;
    cache->addTokenCache(TokenInfo{0, "second", token, "k2", 1000, 200, 1});
    m_now += 900;
    TokenInfo out;
    QVERIFY(cache->getValidTokenCache(token, &out));
    QCOMPARE(out.msg, QStringLiteral("second"));
    QCOMPARE(out.secretKey, QStringLiteral("k2"));
    QCOMPARE(cache->getCachedServerTime(token), qint64(200 + 900));
}

void tst_NearAuthRequester::cacheExpiryAndServerTime()
{
    const QString token = uniqueToken("expiry");
    Cache *cache = Cache::instance();
    QVERIFY(cache->isTokenExpired(token));
    QCOMPARE(cache->getCachedServerTime(token), qint64(0));

    cache->addTokenCache(TokenInfo{0, QString(), token, "k", 5000, 1700000000000, 1});
    QVERIFY(!cache->isTokenExpired(token));
    m_now += 4999;
    QVERIFY(!cache->isTokenExpired(token));
    QCOMPARE(cache->getCachedServerTime(token), qint64(1700000000000 + 4999));
    m_now += 1;
    QVERIFY(cache->isTokenExpired(token));
    TokenInfo out;
    QVERIFY(!cache->getValidTokenCache(token, &out));
    // Still known for the server time after it lapsed.
    QCOMPARE(cache->getCachedServerTime(token), qint64(1700000000000 + 5000));
}

void tst_NearAuthRequester::cacheLookupWithoutOutRecord()
{
    const QString token = uniqueToken("noout");
    Cache::instance()->addTokenCache(TokenInfo{0, QString(), token, "k", 5000, 1, 1});
    QVERIFY(!Cache::instance()->getValidTokenCache(token, nullptr));
    QVERIFY(m_log->lines().last().endsWith(QStringLiteral("error get token cache")));
}

void tst_NearAuthRequester::logNeverShowsTokenInClear()
{
    const QString token = uniqueToken("secretive");
    auto delegate = std::make_shared<FakeDelegate>(true);
    auto requester = NearAuthRequester::create(delegate);
    requester->requestAuth();
    delegate->tokenCallbacks.first()(true, grantMap(token));
    auto second = NearAuthRequester::create(delegate);
    second->requestAuth();
    second->requestCheckAuth(token);
    Cache::instance()->addTokenCache(TokenInfo{0, QString(), "abcd", "k", 1, 1, 1});

    const QString joined = m_log->lines().join('\n');
    QVERIFY(joined.contains(token.left(4) + QStringLiteral("****")));
    QVERIFY(joined.contains(QStringLiteral("add cache token = ****")));
    QVERIFY2(!joined.contains(token), qPrintable(joined));
    QVERIFY(!joined.contains(QStringLiteral("0123456789abcdef")));
}

QTEST_GUILESS_MAIN(tst_NearAuthRequester)
#include "tst_nearauthrequester.moc"
