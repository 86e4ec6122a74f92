/*
 * Checks that the settings given to the data cache manager reach the platform's host services,
 * here the domain manager and the device id query. Each row applies two settings maps in turn and
 * then asks the services, so it also shows that the second map replaces the first. The manager is
 * a single shared instance, so it is emptied after each test function.
 */
#include "nearfield/core/NearDataCacheManager_p.h"
#include "platform/tessara/KCoreApplication.h"
#include "platform/tessara/KDcInfoCDetail.h"

#include <QtTest>

using Nearfield::NearDataCacheManager;

// The host services never read the library's settings: setData hands them what they answer.
class tst_NearDataCacheManager : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void settingsReachTheHostServices_data();
    void settingsReachTheHostServices();

private:
    QTemporaryDir m_settingsDir;
};

void tst_NearDataCacheManager::initTestCase()
{
    // Without a valid directory the redirection below would point nowhere useful, so the run stops
    // here.
    QVERIFY(m_settingsDir.isValid());
    // Without a configured id the platform makes and stores one; keep it out of real settings.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settingsDir.path());
    // Done once before any row, as setPath has no effect on QSettings objects that already exist.
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_settingsDir.path());
}

void tst_NearDataCacheManager::cleanup()
{
    // Otherwise the device id and URL of one row would still be set when the next begins.
    NearDataCacheManager::instance()->setData({});
}

void tst_NearDataCacheManager::settingsReachTheHostServices_data()
{
    // "before" plays the earlier init and "settings" the later one; the last two columns are what
    // the services must answer afterwards.
    QTest::addColumn<QVariantMap>("before");
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QString>("deviceId");
    QTest::addColumn<QString>("url");
    const QVariantMap full{{QStringLiteral("DeviceId"), QStringLiteral("device-7")},
                           {QStringLiteral("TokenServiceUrl"), QStringLiteral("https://tokens.test")}};
    QTest::newRow("set") << QVariantMap() << full << QStringLiteral("device-7") << QStringLiteral("https://tokens.test");
    // a later init without them must not keep the earlier values
    QTest::newRow("cleared by a later init") << full << QVariantMap() << QString() << QString();
    QTest::newRow("replaced by a later init")
        << full
        << QVariantMap{{QStringLiteral("DeviceId"), QStringLiteral("device-8")},
                       {QStringLiteral("TokenServiceUrl"), QStringLiteral("https://other.test")}}
        << QStringLiteral("device-8") << QStringLiteral("https://other.test");
}

void tst_NearDataCacheManager::settingsReachTheHostServices()
{
    QFETCH(QVariantMap, before);
    QFETCH(QVariantMap, settings);
    QFETCH(QString, deviceId);
    QFETCH(QString, url);
    // Applied even when empty, so each row goes through the same two calls.
    NearDataCacheManager::instance()->setData(before);
    NearDataCacheManager::instance()->setData(settings);
    KDomainMgr *domains = KCoreApplication::getDomainMgr(QCoreApplication::instance());
    QVERIFY(domains);
    QCOMPARE(domains->getDomainUrl(QStringLiteral("merideldevice")), url);
    // With no id configured the platform supplies one that the test cannot know, so it only checks
    // that the id from the earlier map is gone.
    if (deviceId.isEmpty())
        QVERIFY(KDcInfoCDetail::getHdid3() != QStringLiteral("device-7")); // the stored one
    else
        QCOMPARE(KDcInfoCDetail::getHdid3(), deviceId);
}

QTEST_GUILESS_MAIN(tst_NearDataCacheManager)
#include "tst_neardatacachemanager.moc"
