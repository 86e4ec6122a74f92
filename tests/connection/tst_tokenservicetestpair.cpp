// While the cloud settings select the test environment, requests are signed with the second
// credential pair. The flag is read once per process, hence an executable of its own.
#include "nearfield/connection/DefaultAuthHandlerDeledate.h"
#include "nearfield/core/NearDataCacheManager_p.h"
#include "platform/vyn/KZEFCloudSettings.h"

#include "AuthAnswer.h"
#include "HttpTestServer.h"
#include "TokenServiceFixture.h"

#include <QtTest>

using Nearfield::DefaultAuthHandlerDeledate;
namespace F = TokenServiceFixture;

class tst_TokenServiceTestPair : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void signedWithTestPair_data();
    void signedWithTestPair();

private:
    HttpTestServer m_server;
    QTemporaryDir m_settingsDir;
};

void tst_TokenServiceTestPair::initTestCase()
{
    QVERIFY(m_settingsDir.isValid());
    F::isolateUserSettings(m_settingsDir.path());
    {
        vyn::KZEFCloudSettings cloud;
        cloud.beginGroup(QStringLiteral("usercenter"));
        cloud.beginGroup(QStringLiteral("devices"));
        cloud.setValue(QStringLiteral("meridels_test_environment"), true);
        cloud.sync();
    }
    QVERIFY(m_server.listen());
    m_server.setResponder([](const HttpTestServer::Request &) {
        return HttpTestServer::Response{200, "OK", F::grantBody("srv-token-test")};
    });
    Nearfield::NearDataCacheManager::instance()->setData(F::settings(m_server.baseUrl()));
}

void tst_TokenServiceTestPair::signedWithTestPair_data()
{
    QTest::addColumn<QString>("peerToken");
    QTest::addColumn<QByteArray>("path");
    QTest::newRow("token") << QString() << QByteArray("/api/v1/near/token");
    QTest::newRow("secret") << QStringLiteral("peer-token") << QByteArray("/api/v1/near/secret");
}

void tst_TokenServiceTestPair::signedWithTestPair()
{
    QFETCH(QString, peerToken);
    QFETCH(QByteArray, path);
    m_server.requests.clear();
    DefaultAuthHandlerDeledate delegate(F::sessionId, QString());
    AuthAnswer answer;
    answer.askFor(delegate, peerToken);
    QTRY_COMPARE(answer.calls, 1);
    QVERIFY(answer.ok);
    QCOMPARE(m_server.requests.size(), 1);
    const HttpTestServer::Request &request = m_server.requests.first();
    QCOMPARE(request.path(), path);
    const QByteArray date = request.header("Date");
    QCOMPARE(request.header("Authorization"),
             F::expectedAuthorization(F::testAccessId, F::testSigningKey, path, date));
}

QTEST_GUILESS_MAIN(tst_TokenServiceTestPair)
#include "tst_tokenservicetestpair.moc"
