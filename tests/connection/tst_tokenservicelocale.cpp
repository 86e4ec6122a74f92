// The token service's date, and so its signature, must not follow the process locale.
#include "nearfield/connection/DefaultAuthHandlerDeledate.h"
#include "nearfield/core/NearDataCacheManager_p.h"

#include "HttpTestServer.h"
#include "TokenServiceFixture.h"

#include <QtTest>

#include <clocale>

using Nearfield::DefaultAuthHandlerDeledate;
namespace F = TokenServiceFixture;

class tst_TokenServiceLocale : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void dateStaysEnglish_data();
    void dateStaysEnglish();
    void signedRequestInGermanLocale();

private:
    HttpTestServer m_server;
    QTemporaryDir m_settingsDir;
};

void tst_TokenServiceLocale::initTestCase()
{
    // A date written through the process locale would read "Sa., 26 Dez. 2026" here.
    const QDateTime saturday(QDate(2026, 12, 26), QTime(3, 4, 5), Qt::UTC);
    QVERIFY2(saturday.toString(QStringLiteral("ddd MMM")) != QLatin1String("Sat Dec"),
             "the process locale is not a non-English one; the cases below would prove nothing");
    QVERIFY(QLocale().language() == QLocale::German);
    QVERIFY(m_settingsDir.isValid());
    F::isolateUserSettings(m_settingsDir.path());

    QVERIFY(m_server.listen());
    Nearfield::NearDataCacheManager::instance()->setData(F::settings(m_server.baseUrl()));
}

void tst_TokenServiceLocale::dateStaysEnglish_data()
{
    QTest::addColumn<QDateTime>("time");
    QTest::addColumn<QString>("expected");
    QTest::newRow("saturday in december") << QDateTime(QDate(2026, 12, 26), QTime(3, 4, 5), Qt::UTC)
                                          << "Sat, 26 Dec 2026 03:04:05 GMT";
    QTest::newRow("tuesday in may") << QDateTime(QDate(2026, 5, 5), QTime(17, 0, 9), Qt::UTC)
                                    << "Tue, 05 May 2026 17:00:09 GMT";
    QTest::newRow("thursday in march") << QDateTime(QDate(2026, 3, 12), QTime(23, 59, 59), Qt::UTC)
                                       << "Thu, 12 Mar 2026 23:59:59 GMT";
}

void tst_TokenServiceLocale::dateStaysEnglish()
{
    QFETCH(QDateTime, time);
    QTEST(DefaultAuthHandlerDeledate::httpDate(time), "expected");
}

void tst_TokenServiceLocale::signedRequestInGermanLocale()
{
    m_server.setResponder([](const HttpTestServer::Request &) {
        return HttpTestServer::Response{200, "OK", F::grantBody("srv-token-de")};
    });
    DefaultAuthHandlerDeledate delegate(F::sessionId, QString());
    bool ok = false;
    int calls = 0;
    delegate.requestToken([&](bool answerOk, const QMap<QString, QVariant> &) {
        ok = answerOk;
        ++calls;
    });
    QTRY_COMPARE(calls, 1);
    QVERIFY(ok);
    QCOMPARE(m_server.requests.size(), 1);
    const HttpTestServer::Request &request = m_server.requests.first();
    const QByteArray date = request.header("Date");
    QVERIFY2(F::isHttpDate(date), date.constData());
    QCOMPARE(request.header("Authorization"),
             F::expectedAuthorization(F::accessId, F::signingKey, "/api/v1/near/token", date));
}

int main(int argc, char *argv[])
{
    // Before the application exists, so that Qt's system locale and the C library's agree.
    qputenv("LC_ALL", "de_DE.UTF-8");
    qputenv("LC_TIME", "de_DE.UTF-8");
    qputenv("LANG", "de_DE.UTF-8");
    std::setlocale(LC_ALL, "");
    std::setlocale(LC_TIME, "de_DE.UTF-8");
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    QCoreApplication app(argc, argv);
    tst_TokenServiceLocale test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_tokenservicelocale.moc"
