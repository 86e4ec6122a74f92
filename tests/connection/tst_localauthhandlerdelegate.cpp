#include "nearfield/connection/LocalAuthHandlerDelegate.h"
#include "nearfield/connection/NearAuthRequester.h"
#include "nearfield/core/NearDataCacheManager_p.h"

#include "AuthAnswer.h"
#include "LogCapture.h"

#include <QtTest>

using Nearfield::LocalAuthHandlerDelegate;
using Nearfield::NearAuthRequester;
using Nearfield::TokenInfo;

namespace {

const QString kToken = QStringLiteral("Ab3dEf7hIj1lMn5p");
const QString kSecret = QStringLiteral("q8W2e4R6t8Y0u2I4o6P8a0S2d4F6g8H0");

void useSettings(const QVariantMap &settings)
{
    Nearfield::NearDataCacheManager::instance()->setData(settings);
}

} // namespace

class tst_LocalAuthHandlerDelegate : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void noDelegateWithoutValidSettings_data();
    void noDelegateWithoutValidSettings();
    void grantCarriesSettingsAndFreshTime();
    void peerTokenCheck_data();
    void peerTokenCheck();
    void twoDevicesAdmitEachOther();
    void valuesNeverLogged();

private:
    std::unique_ptr<LogCapture> m_log;
};

void tst_LocalAuthHandlerDelegate::init()
{
    useSettings({{"LocalAuthToken", kToken}, {"LocalAuthSecretKey", kSecret}});
    m_log = std::make_unique<LogCapture>();
}

void tst_LocalAuthHandlerDelegate::cleanup()
{
    m_log.reset();
    useSettings({});
}

void tst_LocalAuthHandlerDelegate::noDelegateWithoutValidSettings_data()
{
    QTest::addColumn<QVariantMap>("settings");
    QTest::newRow("none") << QVariantMap();
    QTest::newRow("token only") << QVariantMap{{"LocalAuthToken", kToken}};
    QTest::newRow("secret only") << QVariantMap{{"LocalAuthSecretKey", kSecret}};
    QTest::newRow("empty values") << QVariantMap{{"LocalAuthToken", QString()}, {"LocalAuthSecretKey", QString()}};
    QTest::newRow("short token") << QVariantMap{{"LocalAuthToken", kToken.left(15)}, {"LocalAuthSecretKey", kSecret}};
    QTest::newRow("long secret") << QVariantMap{{"LocalAuthToken", kToken}, {"LocalAuthSecretKey", kSecret + "x"}};
}

void tst_LocalAuthHandlerDelegate::noDelegateWithoutValidSettings()
{
    QFETCH(QVariantMap, settings);
    useSettings(settings);
    QVERIFY(!LocalAuthHandlerDelegate::create());
}

void tst_LocalAuthHandlerDelegate::grantCarriesSettingsAndFreshTime()
{
    auto delegate = LocalAuthHandlerDelegate::create();
    QVERIFY(delegate);
    QCOMPARE(delegate->getName(), QStringLiteral("AuthHandler"));
    QVERIFY(!delegate->canUseTokenCache());

    AuthAnswer first;
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    delegate->requestToken(first.callback());
    QCOMPARE(first.calls, 1);
    QVERIFY(first.ok);
    QCOMPARE(first.map.value("token").toString(), kToken);
    QCOMPARE(first.map.value("secret_key").toString(), kSecret);
    QCOMPARE(first.map.value("type").toInt(), 1);
    QCOMPARE(first.map.value("code").toInt(), 0);
    QCOMPARE(first.map.value("expire").toLongLong(), qint64(86400000));
    QVERIFY(first.map.contains("msg"));
    QVERIFY(first.map.value("msg").toString().isEmpty());
    const qint64 stamp = first.map.value("timestamp").toLongLong();
    QVERIFY(stamp >= before && stamp <= QDateTime::currentMSecsSinceEpoch());

    QTest::qWait(5);
    AuthAnswer second;
    delegate->requestToken(second.callback());
    QVERIFY(second.map.value("timestamp").toLongLong() > stamp);
}

void tst_LocalAuthHandlerDelegate::peerTokenCheck_data()
{
    QTest::addColumn<QString>("peerToken");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("same") << kToken << true;
    QTest::newRow("upper case") << kToken.toUpper() << true;
    QTest::newRow("lower case") << kToken.toLower() << true;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("prefix") << kToken.left(15) << false;
    QTest::newRow("longer") << kToken + "q" << false;
    QTest::newRow("repeated prefix") << kToken + kToken << false;
    QTest::newRow("last character differs") << kToken.left(15) + "x" << false;
    QTest::newRow("token service token") << QStringLiteral("d2f1c0ffee0000000000000000000001") << false;
}

void tst_LocalAuthHandlerDelegate::peerTokenCheck()
{
    QFETCH(QString, peerToken);
    QFETCH(bool, accepted);
    auto delegate = LocalAuthHandlerDelegate::create();
    QVERIFY(delegate);
    AuthAnswer answer;
    delegate->requestSecret(peerToken, answer.callback());
    QCOMPARE(answer.calls, 1);
    QCOMPARE(answer.ok, accepted);
    if (accepted) {
        QCOMPARE(answer.map.value("token").toString(), kToken);
        QCOMPARE(answer.map.value("secret_key").toString(), kSecret);
        QCOMPARE(answer.map.value("expire").toLongLong(), qint64(86400000));
    } else {
        QCOMPARE(answer.map, (QVariantMap{{"code", 1}, {"msg", "wrong token"}}));
    }
}

void tst_LocalAuthHandlerDelegate::twoDevicesAdmitEachOther()
{
    auto requesterSide = NearAuthRequester::create(LocalAuthHandlerDelegate::create());
    auto peerSide = NearAuthRequester::create(LocalAuthHandlerDelegate::create());
    QSignalSpy offered(requesterSide.get(), &NearAuthRequester::authReady);
    QSignalSpy checked(peerSide.get(), &NearAuthRequester::authCheckReady);

    // Both answers come at once, before the calls return.
    requesterSide->requestAuth();
    QCOMPARE(offered.count(), 1);
    const TokenInfo offer = offered.first().at(0).value<TokenInfo>();
    peerSide->requestCheckAuth(offer.token.toLower());
    QCOMPARE(checked.count(), 1);
    QVERIFY(checked.first().at(1).toBool());

    const TokenInfo a = requesterSide->getTokenInfo();
    const TokenInfo b = peerSide->getTokenInfo();
    QCOMPARE(a.token, kToken);
    QCOMPARE(b.token, kToken);
    QCOMPARE(a.secretKey, kSecret);
    QCOMPARE(b.secretKey, kSecret);
    QCOMPARE(b.type, 1);
    // The local grant never enters the process-wide cache.
    QVERIFY(NearAuthRequester::TokenCacheManager::instance()->isTokenExpired(kToken));
    QVERIFY(NearAuthRequester::TokenCacheManager::instance()->currentToken() != kToken);
}

void tst_LocalAuthHandlerDelegate::valuesNeverLogged()
{
    useSettings({{"LocalAuthToken", kToken}, {"LocalAuthSecretKey", kSecret.left(31)}});
    QVERIFY(!LocalAuthHandlerDelegate::create());
    useSettings({{"LocalAuthToken", kToken}, {"LocalAuthSecretKey", kSecret}});
    auto requester = NearAuthRequester::create(LocalAuthHandlerDelegate::create());
    requester->requestAuth();
    requester->requestCheckAuth(kToken);
    requester->requestCheckAuth(QStringLiteral("someone-elses-token"));

    QVERIFY(!m_log->lines().isEmpty());
    for (const QString &line : m_log->lines()) {
        QVERIFY2(!line.contains(kToken, Qt::CaseInsensitive), qPrintable(line));
        QVERIFY2(!line.contains(kSecret.left(31)), qPrintable(line));
        QVERIFY2(!line.contains(QStringLiteral("someone-elses")), qPrintable(line));
    }
}

QTEST_GUILESS_MAIN(tst_LocalAuthHandlerDelegate)
#include "tst_localauthhandlerdelegate.moc"
