#include "nearfield/connection/DefaultAuthHandlerDeledate.h"
#include "nearfield/core/NearDataCacheManager_p.h"

#include "HttpTestServer.h"
#include "TokenServiceFixture.h"

#include <QNetworkReply>
#include "AuthAnswer.h"
#include "LogCapture.h"

#include <QtTest>

using Nearfield::DefaultAuthHandlerDeledate;
namespace F = TokenServiceFixture;

namespace {

void useSettings(const QVariantMap &settings)
{
    Nearfield::NearDataCacheManager::instance()->setData(settings);
    Nearfield::testing::resetTokenServiceBaseAddress();
}

using QueryItems = QList<QPair<QString, QString>>;

QueryItems sorted(QueryItems items)
{
    std::sort(items.begin(), items.end());
    return items;
}

} // namespace

class tst_DefaultAuthHandlerDeledate : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void httpDate_data();
    void httpDate();
    void signatureCoversLowerCasedText();
    void allowedBaseAddress_data();
    void allowedBaseAddress();

    void tokenRequestOnTheWire();
    void answers_data();
    void answers();
    void hostileTokenStaysOneParameter();
    void concurrentRequestsAllAnswered();
    void refusedBeforeSending_data();
    void refusedBeforeSending();
    void baseAddressKeptForTheProcess();
    void unreachableServiceFailsTheRequest();
    void delegateGoneBeforeAnswer();
    void logShowsNoSecret();

private:
    HttpTestServer m_server;
    QTemporaryDir m_settingsDir;

private:
    std::unique_ptr<LogCapture> m_log;
};

void tst_DefaultAuthHandlerDeledate::initTestCase()
{
    // The cloud settings (test-environment flag) of this machine stay out of reach.
    QVERIFY(m_settingsDir.isValid());
    F::isolateUserSettings(m_settingsDir.path());
    QVERIFY(m_server.listen());
    // The device id is read once per process.
    useSettings(F::settings(m_server.baseUrl()));
    QCOMPARE(DefaultAuthHandlerDeledate::deviceId(), F::deviceId);
}

void tst_DefaultAuthHandlerDeledate::init()
{
    useSettings(F::settings(m_server.baseUrl()));
    m_server.requests.clear();
    m_server.setResponder({});
    m_log = std::make_unique<LogCapture>();
}

void tst_DefaultAuthHandlerDeledate::cleanup()
{
    m_log.reset();
}

void tst_DefaultAuthHandlerDeledate::httpDate_data()
{
    QTest::addColumn<QDateTime>("time");
    QTest::addColumn<QString>("expected");
    QTest::newRow("utc") << QDateTime(QDate(2026, 12, 26), QTime(3, 4, 5), Qt::UTC)
                         << "Sat, 26 Dec 2026 03:04:05 GMT";
    QTest::newRow("single-digit day, midnight") << QDateTime(QDate(2027, 1, 1), QTime(0, 0, 0), Qt::UTC)
                                                << "Fri, 01 Jan 2027 00:00:00 GMT";
    QTest::newRow("offset converted to utc")
        << QDateTime(QDate(2026, 7, 4), QTime(23, 30, 0), Qt::OffsetFromUTC, -2 * 3600)
        << "Sun, 05 Jul 2026 01:30:00 GMT";
}

void tst_DefaultAuthHandlerDeledate::httpDate()
{
    QFETCH(QDateTime, time);
    QTEST(DefaultAuthHandlerDeledate::httpDate(time), "expected");
}

void tst_DefaultAuthHandlerDeledate::signatureCoversLowerCasedText()
{
    const QString date = QStringLiteral("Sat, 26 Dec 2026 03:04:05 GMT");
    const QString authorization = DefaultAuthHandlerDeledate::makeAuthorization("/api/v1/near/token", date);
    QCOMPARE(authorization.toUtf8(),
             F::expectedAuthorization(F::accessId, F::signingKey, "/api/v1/near/token", date.toUtf8()));
    // "ZEF:" + 16 + ":" + Base64 of 40 hex characters.
    QCOMPARE(authorization.size(), 4 + 16 + 1 + 56);
    QCOMPARE(DefaultAuthHandlerDeledate::makeAuthorization("/API/V1/Near/Token", date.toUpper()), authorization);
    QVERIFY(DefaultAuthHandlerDeledate::makeAuthorization("/api/v1/near/secret", date) != authorization);
}

void tst_DefaultAuthHandlerDeledate::allowedBaseAddress_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("https") << "https://tokens.example.org" << true;
    QTest::newRow("https with port") << "https://tokens.example.org:8443" << true;
    QTest::newRow("HTTPS upper case") << "HTTPS://tokens.example.org" << true;
    QTest::newRow("http loopback v4") << "http://127.0.0.1:8080" << true;
    QTest::newRow("http loopback v4 other") << "http://127.0.0.2" << true;
    QTest::newRow("http loopback v6") << "http://[::1]:8080" << true;
    QTest::newRow("http localhost") << "http://localhost:1234" << true;
    QTest::newRow("http lan host") << "http://192.168.1.10" << false;
    QTest::newRow("http named host") << "http://tokens.example.org" << false;
    QTest::newRow("http loopback look-alike") << "http://127.0.0.1.example.org" << false;
    QTest::newRow("http localhost look-alike") << "http://localhost.example.org" << false;
    QTest::newRow("ftp") << "ftp://127.0.0.1" << false;
    QTest::newRow("no scheme") << "tokens.example.org" << false;
    QTest::newRow("empty") << QString() << false;
}

void tst_DefaultAuthHandlerDeledate::allowedBaseAddress()
{
    QFETCH(QString, address);
    QTEST(DefaultAuthHandlerDeledate::isAllowedBaseAddress(address), "allowed");
}

void tst_DefaultAuthHandlerDeledate::tokenRequestOnTheWire()
{
    m_server.setResponder([](const HttpTestServer::Request &) {
        return HttpTestServer::Response{200, "OK", F::grantBody("srv-token-1")};
    });
    DefaultAuthHandlerDeledate delegate(F::sessionId, QStringLiteral("user"));
    QVERIFY(delegate.canUseTokenCache());
    QCOMPARE(delegate.getName(), QStringLiteral("AuthHandler"));
    AuthAnswer answer;
    const QDateTime before = QDateTime::currentDateTimeUtc();
    delegate.requestToken(answer.callback());
    QTRY_COMPARE(answer.calls, 1);

    QVERIFY(answer.ok);
    QCOMPARE(answer.map.value("token").toString(), QStringLiteral("srv-token-1"));
    QCOMPARE(answer.map.value("code").toInt(), 0);
    QCOMPARE(answer.map.value("expire").toLongLong(), qint64(7200000));
    QCOMPARE(answer.map.value("timestamp").toLongLong(), qint64(1767000000123));
    QCOMPARE(answer.map.value("secret_key").toString(), QStringLiteral("5ecret5ecret5ecret5ecret5ecret5e"));

    QCOMPARE(m_server.requests.size(), 1);
    const HttpTestServer::Request &request = m_server.requests.first();
    QCOMPARE(request.method, QByteArray("GET"));
    QCOMPARE(request.version, QByteArray("HTTP/1.1"));
    QCOMPARE(request.path(), QByteArray("/api/v1/near/token"));
    QCOMPARE(sorted(request.queryItems()),
             (QueryItems{{"app_id", "zef-office"}, {"device_id", F::deviceId}, {"type", "1"}}));
    QCOMPARE(request.body, QByteArray());

    const QList<QPair<QByteArray, QByteArray>> expected{
        {"Uri", "/api/v1/near/token"},
        {"Method", "get"},
        {"Client-Ver", "1"},
        {"Client-Type", "zef-pc"},
        {"Cookie", "zef_sid=" + F::sessionId.toUtf8()},
        {"Content-Type", "application/json"},
        {"User-Agent", "nearfield/1"},
    };
    for (const auto &field : expected) {
        QCOMPARE(request.headerCount(field.first), 1);
        QCOMPARE(request.header(field.first), field.second);
    }
    QCOMPARE(request.headerCount("Date"), 1);
    QCOMPARE(request.headerCount("Authorization"), 1);
    QCOMPARE(request.headerCount("Proxy-Authorization"), 0);

    const QByteArray date = request.header("Date");
    QVERIFY2(F::isHttpDate(date), date.constData());
    QDateTime sent = QLocale(QLocale::English).toDateTime(QString::fromUtf8(date).chopped(4),
                                                          QStringLiteral("ddd, dd MMM yyyy HH:mm:ss"));
    sent.setTimeSpec(Qt::UTC);
    QVERIFY(sent.isValid());
    QVERIFY(qAbs(sent.secsTo(before)) <= 5);
    QCOMPARE(request.header("Authorization"),
             F::expectedAuthorization(F::accessId, F::signingKey, "/api/v1/near/token", date));
    QCOMPARE(delegate.pendingRequestCount(), 0);
}

void tst_DefaultAuthHandlerDeledate::answers_data()
{
    QTest::addColumn<QString>("peerToken"); // empty: a token request
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QVariantMap>("expected"); // the keys that must match; for a failure the whole map
    QTest::addColumn<bool>("parseFailure");

    const QString peer = QStringLiteral("peer-token-42");
    QTest::newRow("secret: grant names the asked token") << peer << 200 << F::grantBody("other-token") << true
        << QVariantMap{{"token", peer}, {"secret_key", "5ecret5ecret5ecret5ecret5ecret5e"}, {"code", 0}} << false;
    QTest::newRow("secret: status 500") << peer << 500 << QByteArray("{\"code\":1}") << false
                                        << QVariantMap{{"token", peer}} << false;
    QTest::newRow("secret: status 404") << peer << 404 << F::grantBody("x") << false
                                        << QVariantMap{{"token", peer}} << false;
    QTest::newRow("secret: not JSON") << peer << 200 << QByteArray("<html>busy</html>") << false
                                      << QVariantMap{{"token", peer}} << true;
    QTest::newRow("token: not JSON") << QString() << 200 << QByteArray("not json") << false << QVariantMap() << true;
    QTest::newRow("token: JSON array") << QString() << 200 << QByteArray("[1,2]") << false << QVariantMap() << true;
    QTest::newRow("token: empty body") << QString() << 200 << QByteArray() << false << QVariantMap() << true;
    QTest::newRow("token: status 500") << QString() << 500 << F::grantBody("t") << false << QVariantMap() << false;
    QTest::newRow("token: grant nested under data") << QString() << 200
        << QByteArray("{\"code\":0,\"data\":{\"token\":\"nested\",\"expire\":5000}}") << true
        << QVariantMap{{"code", 0}, {"token", "nested"}, {"expire", 5000}} << false;
    QTest::newRow("token: refusal with code") << QString() << 200 << QByteArray("{\"code\":3,\"msg\":\"no\"}") << true
                                              << QVariantMap{{"code", 3}, {"msg", "no"}} << false;
}

void tst_DefaultAuthHandlerDeledate::answers()
{
    QFETCH(QString, peerToken);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, ok);
    QFETCH(QVariantMap, expected);
    QFETCH(bool, parseFailure);

    m_server.setResponder([status, body](const HttpTestServer::Request &) {
        return HttpTestServer::Response{status, "Status", body};
    });
    DefaultAuthHandlerDeledate delegate(F::sessionId, QString());
    AuthAnswer answer;
    answer.askFor(delegate, peerToken);
    QTRY_COMPARE(answer.calls, 1);
    QCOMPARE(answer.ok, ok);
    if (ok) {
        for (auto it = expected.constBegin(); it != expected.constEnd(); ++it)
            QCOMPARE(answer.map.value(it.key()).toString(), it.value().toString());
    } else {
        QCOMPARE(answer.map, expected);
    }
    QCOMPARE(m_log->lines().contains(QStringLiteral("Nearfield::DefaultAuthHandlerDeledate::onNetworkFinish parser json failed")),
             parseFailure);
    QVERIFY(m_log->lines().contains(QStringLiteral("Nearfield::DefaultAuthHandlerDeledate::onNetworkFinish http status code = %1, "
                                          "error code = %2 qt error = %3")
                               .arg(status)
                               .arg(status == 200 ? 0 : 2)
                               .arg(status == 200 ? QNetworkReply::NoError
                                                  : status == 404 ? QNetworkReply::ContentNotFoundError
                                                                  : QNetworkReply::InternalServerError)));

    QCOMPARE(m_server.requests.size(), 1);
    const HttpTestServer::Request &request = m_server.requests.first();
    if (!peerToken.isEmpty()) {
        QCOMPARE(request.path(), QByteArray("/api/v1/near/secret"));
        QCOMPARE(sorted(request.queryItems()), (QueryItems{{"device_id", F::deviceId}, {"token", peerToken}}));
        QCOMPARE(request.header("Uri"), QByteArray("/api/v1/near/secret"));
        QCOMPARE(request.header("Authorization"),
                 F::expectedAuthorization(F::accessId, F::signingKey, "/api/v1/near/secret", request.header("Date")));
    }
}

void tst_DefaultAuthHandlerDeledate::hostileTokenStaysOneParameter()
{
    // Regression: a peer's token written into the query unencoded could add parameters.
    const QString hostile = QStringLiteral("a&type=2&device_id=x#frag +y=%41/?ü");
    m_server.setResponder([](const HttpTestServer::Request &) {
        return HttpTestServer::Response{200, "OK", F::grantBody("t")};
    });
    DefaultAuthHandlerDeledate delegate(F::sessionId, QString());
    AuthAnswer answer;
    delegate.requestSecret(hostile, answer.callback());
    QTRY_COMPARE(answer.calls, 1);
    QCOMPARE(m_server.requests.size(), 1);
    const HttpTestServer::Request &request = m_server.requests.first();
    QCOMPARE(request.path(), QByteArray("/api/v1/near/secret"));
    QCOMPARE(sorted(request.queryItems()), (QueryItems{{"device_id", F::deviceId}, {"token", hostile}}));
    // '+' would read as a space to a form decoder.
    QVERIFY(!request.rawQuery().contains('+'));
    QVERIFY(!request.target.contains('#'));
    QCOMPARE(answer.map.value("token").toString(), hostile);
}

void tst_DefaultAuthHandlerDeledate::concurrentRequestsAllAnswered()
{
    // Regression: a token request and a check at once used to refuse the second one.
    m_server.setResponder([](const HttpTestServer::Request &request) {
        return HttpTestServer::Response{200, "OK", F::grantBody(request.path().endsWith("token") ? "mine" : "theirs")};
    });
    DefaultAuthHandlerDeledate delegate(F::sessionId, QString());
    AuthAnswer token;
    AuthAnswer first;
    AuthAnswer second;
    delegate.requestToken(token.callback());
    delegate.requestSecret(QStringLiteral("peer-a"), first.callback());
    delegate.requestSecret(QStringLiteral("peer-b"), second.callback());
    QCOMPARE(delegate.pendingRequestCount(), 3);
    QTRY_COMPARE(token.calls + first.calls + second.calls, 3);
    QTest::qWait(20);
    QCOMPARE(token.calls, 1);
    QCOMPARE(first.calls, 1);
    QCOMPARE(second.calls, 1);
    QVERIFY(token.ok && first.ok && second.ok);
    QCOMPARE(token.map.value("token").toString(), QStringLiteral("mine"));
    QCOMPARE(first.map.value("token").toString(), QStringLiteral("peer-a"));
    QCOMPARE(second.map.value("token").toString(), QStringLiteral("peer-b"));
    QCOMPARE(m_server.requests.size(), 3);
    QCOMPARE(delegate.pendingRequestCount(), 0);
}

void tst_DefaultAuthHandlerDeledate::refusedBeforeSending_data()
{
    QTest::addColumn<QString>("sessionId");
    QTest::addColumn<QVariantMap>("changes");
    QTest::addColumn<QString>("message");
    QTest::newRow("empty session id") << QString() << QVariantMap() << "invalid zef sid";
    QTest::newRow("plain http to a lan host") << F::sessionId
                                              << QVariantMap{{"TokenServiceUrl", "http://192.0.2.7:8080"}}
                                              << "invalid token service url";
    QTest::newRow("no base address") << F::sessionId << QVariantMap{{"TokenServiceUrl", QString()}}
                                     << "invalid token service url";
    QTest::newRow("no access id") << F::sessionId << QVariantMap{{"TokenServiceAccessId", QString()}}
                                  << "invalid token service credentials";
    QTest::newRow("no signing key") << F::sessionId << QVariantMap{{"TokenServiceSigningKey", QString()}}
                                    << "invalid token service credentials";
}

void tst_DefaultAuthHandlerDeledate::refusedBeforeSending()
{
    QFETCH(QString, sessionId);
    QFETCH(QVariantMap, changes);
    QFETCH(QString, message);
    QVariantMap settings = F::settings(m_server.baseUrl());
    for (auto it = changes.constBegin(); it != changes.constEnd(); ++it)
        settings.insert(it.key(), it.value());
    useSettings(settings);

    DefaultAuthHandlerDeledate delegate(sessionId, QString());
    AuthAnswer token;
    AuthAnswer secret;
    delegate.requestToken(token.callback());
    delegate.requestSecret(QStringLiteral("peer"), secret.callback());
    // Refused at once, on the calling thread.
    QCOMPARE(token.calls, 1);
    QCOMPARE(secret.calls, 1);
    const QVariantMap refusal{{"code", 500}, {"msg", message}};
    QCOMPARE(token.map, refusal);
    QCOMPARE(secret.map, refusal);
    QVERIFY(!token.ok && !secret.ok);
    QCOMPARE(delegate.pendingRequestCount(), 0);
    QTest::qWait(20);
    QCOMPARE(m_server.requests.size(), 0);
}

void tst_DefaultAuthHandlerDeledate::baseAddressKeptForTheProcess()
{
    HttpTestServer other;
    QVERIFY(other.listen());
    DefaultAuthHandlerDeledate delegate(F::sessionId, QString());
    AuthAnswer first;
    delegate.requestToken(first.callback());
    QTRY_COMPARE(first.calls, 1);

    QVariantMap settings = F::settings(other.baseUrl());
    Nearfield::NearDataCacheManager::instance()->setData(settings);
    DefaultAuthHandlerDeledate later(F::sessionId, QString());
    AuthAnswer second;
    later.requestToken(second.callback());
    QTRY_COMPARE(second.calls, 1);
    QCOMPARE(m_server.requests.size(), 2);
    QCOMPARE(other.requests.size(), 0);
}

void tst_DefaultAuthHandlerDeledate::unreachableServiceFailsTheRequest()
{
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close();
    useSettings(F::settings(QStringLiteral("http://127.0.0.1:%1").arg(port)));

    DefaultAuthHandlerDeledate delegate(F::sessionId, QString());
    AuthAnswer answer;
    delegate.requestSecret(QStringLiteral("peer"), answer.callback());
    QTRY_COMPARE(answer.calls, 1);
    QVERIFY(!answer.ok);
    QCOMPARE(answer.map, (QVariantMap{{"token", "peer"}}));
    QVERIFY(m_log->lines().contains(QStringLiteral("Nearfield::DefaultAuthHandlerDeledate::onNetworkFinish http status code = 0, "
                                          "error code = 1 qt error = 1")));
}

void tst_DefaultAuthHandlerDeledate::delegateGoneBeforeAnswer()
{
    bool answered = false;
    m_server.setResponder([](const HttpTestServer::Request &) {
        return HttpTestServer::Response{200, "OK", F::grantBody("late")};
    });
    auto delegate = std::make_unique<DefaultAuthHandlerDeledate>(F::sessionId, QString());
    delegate->requestToken([&answered](bool, const QMap<QString, QVariant> &) { answered = true; });
    QSignalSpy received(&m_server, &HttpTestServer::requestReceived);
    QVERIFY(received.wait());
    delegate.reset();
    QTest::qWait(50);
    QVERIFY(!answered);
}

void tst_DefaultAuthHandlerDeledate::logShowsNoSecret()
{
    m_server.setResponder([](const HttpTestServer::Request &) {
        return HttpTestServer::Response{200, "OK", F::grantBody("srv-token-secretive")};
    });
    DefaultAuthHandlerDeledate delegate(F::sessionId, QString());
    AuthAnswer token;
    AuthAnswer secret;
    delegate.requestToken(token.callback());
    delegate.requestSecret(QStringLiteral("peer-token-secretive"), secret.callback());
    QTRY_COMPARE(token.calls + secret.calls, 2);
    const QString joined = m_log->lines().join('\n');
    QVERIFY(!joined.isEmpty());
    for (const QString &secretText : {F::sessionId, F::signingKey, QStringLiteral("srv-token-secretive"),
                                      QStringLiteral("peer-token-secretive"), QStringLiteral("5ecret5ecret")})
        QVERIFY2(!joined.contains(secretText), qPrintable(secretText));
}

QTEST_GUILESS_MAIN(tst_DefaultAuthHandlerDeledate)
#include "tst_defaultauthhandlerdeledate.moc"
