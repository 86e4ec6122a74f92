// Admission through the web token service, end to end: two example hosts (separate processes,
// so neither finds the other's token in its own cache) and a token service on 127.0.0.1 that
// this test runs. The sender asks the service for a token, the listener asks it to confirm
// that token and give its secret; then the message and its answer travel enciphered with it.
#include "HostProcess.h"
#include "HttpTestServer.h"
#include "TokenServiceFixture.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>

namespace F = TokenServiceFixture;

namespace {

const QString kIssuedToken = QStringLiteral("srv-e2e-token-0001");
const QString kSenderSession = QStringLiteral("session-sender-51c2");
const QString kListenerSession = QStringLiteral("session-listener-9d07");
constexpr int kStartTimeoutMs = 20000;
constexpr int kExchangeTimeoutMs = 60000;

QMap<QString, QVariant> hostSettings(const QString &baseUrl, const QString &sessionId, const QString &deviceId)
{
    QMap<QString, QVariant> settings = F::settings(baseUrl);
    settings.insert(QStringLiteral("DeviceId"), deviceId);
    settings.insert(QStringLiteral("SessionId"), sessionId);
    return settings;
}

QString queryValue(const HttpTestServer::Request &request, const QString &key)
{
    for (const auto &item : request.queryItems()) {
        if (item.first == key)
            return item.second;
    }
    return QString();
}

QList<int> messageResults(const HostProcess &host)
{
    static const QRegularExpression result(QStringLiteral(" result (-?\\d+) \\([a-z ]+\\)$"));
    QList<int> results;
    for (const QString &line : host.linesStartingWith(QStringLiteral("message ")))
        results.append(result.match(line).captured(1).toInt());
    return results;
}

} // namespace

class tst_TokenServiceEndToEnd : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void admission_data();
    void admission();

private:
    QTemporaryDir m_home;
    HttpTestServer m_service;
    int m_tokenStatus = 200;
    int m_secretStatus = 200;
};

void tst_TokenServiceEndToEnd::initTestCase()
{
    if (HostProcess::executable().isEmpty())
        QSKIP("built without the example host");
    QVERIFY(m_home.isValid());
    QVERIFY(m_service.listen());
    m_service.setResponder([this](const HttpTestServer::Request &request) {
        if (request.path() == "/api/v1/near/token") {
            if (m_tokenStatus != 200)
                return HttpTestServer::Response{m_tokenStatus, "Internal Server Error", "{}"};
            return HttpTestServer::Response{200, "OK", F::grantBody(kIssuedToken.toUtf8())};
        }
        if (request.path() == "/api/v1/near/secret") {
            if (m_secretStatus != 200)
                return HttpTestServer::Response{m_secretStatus, "Internal Server Error", "{}"};
            // Only the token this service issued is confirmed, with the secret it issued.
            if (queryValue(request, QStringLiteral("token")) != kIssuedToken)
                return HttpTestServer::Response{200, "OK", "{\"code\":1,\"msg\":\"wrong token\"}"};
            return HttpTestServer::Response{200, "OK", F::grantBody(kIssuedToken.toUtf8())};
        }
        return HttpTestServer::Response{404, "Not Found", "{}"};
    });
}

void tst_TokenServiceEndToEnd::init()
{
    m_service.requests.clear();
}

void tst_TokenServiceEndToEnd::admission_data()
{
    QTest::addColumn<int>("tokenStatus");
    QTest::addColumn<int>("secretStatus");
    QTest::addColumn<bool>("admitted");
    QTest::newRow("granted and confirmed") << 200 << 200 << true;
    QTest::newRow("token refused") << 500 << 200 << false;
    QTest::newRow("check refused") << 200 << 500 << false;
}

void tst_TokenServiceEndToEnd::admission()
{
    QFETCH(int, tokenStatus);
    QFETCH(int, secretStatus);
    QFETCH(bool, admitted);
    m_tokenStatus = tokenStatus;
    m_secretStatus = secretStatus;
    const QString base = m_service.baseUrl();

    HostProcess listener({},
                         {QStringLiteral("listen"), QStringLiteral("--port"), QStringLiteral("0"),
                          QStringLiteral("--echo"), QStringLiteral("echo: "), QStringLiteral("--settings"),
                          QStringLiteral("-")},
                         hostSettings(base, kListenerSession, QStringLiteral("device-listener")), m_home.path());
    const QString port = listener.startListening(kStartTimeoutMs);
    QVERIFY2(!port.isEmpty(), qPrintable(listener.report()));
    QString line;
    const QString target = QStringLiteral("127.0.0.1:") + port;

    // No local settings: the sender admits with the token service (verify type 1).
    HostProcess sender({},
                       {QStringLiteral("send-message"), QStringLiteral("--to"), target, QStringLiteral("--wait-answer"),
                        QStringLiteral("--settings"), QStringLiteral("-"), QStringLiteral("signed hello")},
                       hostSettings(base, kSenderSession, QStringLiteral("device-sender")), m_home.path());
    QVERIFY(sender.start());
    QVERIFY2(sender.waitForExit(kExchangeTimeoutMs), qPrintable(sender.report()));

    if (admitted) {
        QVERIFY2(sender.exitCode() == 0, qPrintable(sender.report()));
        QCOMPARE(messageResults(sender), (QList<int>{0, 2}));
        QCOMPARE(sender.linesStartingWith(QStringLiteral("received from ")),
                 QStringList{QStringLiteral("received from %1: echo: signed hello").arg(target)});
        QVERIFY2(listener.waitForLine(QStringLiteral("received from 127.0.0.1:"), &line, kStartTimeoutMs),
                 qPrintable(listener.report()));
        QVERIFY(line.endsWith(QStringLiteral(": signed hello")));
    } else {
        // Nobody admitted anybody: the message is reported not written, and nothing arrived.
        QVERIFY2(sender.exitCode() == 1, qPrintable(sender.report()));
        QVERIFY2(!messageResults(sender).contains(2), qPrintable(sender.report()));
        QVERIFY(sender.linesStartingWith(QStringLiteral("received from ")).isEmpty());
        QVERIFY(listener.linesStartingWith(QStringLiteral("received from ")).isEmpty());
        // The side whose request failed reports the token failure (state 9, error 24).
        HostProcess &failing = tokenStatus != 200 ? sender : listener;
        QVERIFY2(failing.waitForLine(QStringLiteral("socket "), nullptr, kStartTimeoutMs), qPrintable(failing.report()));
        QTRY_VERIFY2_WITH_TIMEOUT(!failing.linesStartingWith(QStringLiteral("socket ")).filter(
                                               QStringLiteral(" state 9 (failed) error 24 (token refused)")).isEmpty(),
                                  qPrintable(failing.report()), kStartTimeoutMs);
    }

    // What reached the service: the sender's token requests under its session, then (when a
    // token was issued) the listener's checks of exactly that token under its own.
    const QList<HttpTestServer::Request> requests = m_service.requests;
    int tokenRequests = 0;
    int secretRequests = 0;
    for (const HttpTestServer::Request &request : requests) {
        const QByteArray path = request.path();
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.header("Uri"), path);
        QCOMPARE(request.header("Client-Type"), QByteArray("zef-pc"));
        QCOMPARE(request.header("Client-Ver"), QByteArray("1"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        const QByteArray date = request.header("Date");
        QVERIFY2(F::isHttpDate(date), date.constData());
        QCOMPARE(request.header("Authorization"), F::expectedAuthorization(F::accessId, F::signingKey, path, date));
        if (path == "/api/v1/near/token") {
            ++tokenRequests;
            QCOMPARE(request.header("Cookie"), QByteArray("zef_sid=") + kSenderSession.toUtf8());
            QCOMPARE(queryValue(request, QStringLiteral("device_id")), QStringLiteral("device-sender"));
            QCOMPARE(queryValue(request, QStringLiteral("type")), QStringLiteral("1"));
            QCOMPARE(queryValue(request, QStringLiteral("app_id")), QStringLiteral("zef-office"));
        } else {
            QCOMPARE(path, QByteArray("/api/v1/near/secret"));
            ++secretRequests;
            QCOMPARE(request.header("Cookie"), QByteArray("zef_sid=") + kListenerSession.toUtf8());
            QCOMPARE(queryValue(request, QStringLiteral("device_id")), QStringLiteral("device-listener"));
            QCOMPARE(queryValue(request, QStringLiteral("token")), kIssuedToken);
        }
    }
    QVERIFY(tokenRequests >= 1);
    if (tokenStatus == 200)
        QVERIFY(secretRequests >= 1);
    else
        QCOMPARE(secretRequests, 0);
    // Once admitted, the answer travels on the published token: no further round.
    if (admitted) {
        QCOMPARE(tokenRequests, 1);
        QCOMPARE(secretRequests, 1);
    }
}

QTEST_GUILESS_MAIN(tst_TokenServiceEndToEnd)
#include "tst_tokenserviceendtoend.moc"
