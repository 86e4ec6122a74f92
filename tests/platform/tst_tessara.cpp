#include "nearfield/core/NearDataCacheManager_p.h"
#include "platform/tessara/KCoreApplication.h"
#include "platform/tessara/KDcInfoCDetail.h"
#include "platform/tessara/KPluginInfoCollector.h"

#include <QtTest>

using Nearfield::NearDataCacheManager;

class tst_Tessara : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void domainUrlFromSettings_data();
    void domainUrlFromSettings();
    void noDomainManagerWithoutApplication();
    void deviceIdSettingWins();
    void generatedDeviceIdIsStableAndStored();
    void pluginInfoIsRecorded();

private:
    QTemporaryDir m_settingsDir;
};

void tst_Tessara::initTestCase()
{
    QVERIFY(m_settingsDir.isValid());
    // The generated device id is stored; keep it out of the user's real settings.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settingsDir.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_settingsDir.path());
}

void tst_Tessara::cleanup()
{
    NearDataCacheManager::instance()->setData({});
}

void tst_Tessara::domainUrlFromSettings_data()
{
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QString>("serviceKey");
    QTest::addColumn<QString>("url");
    const QVariantMap withUrl{{QStringLiteral("TokenServiceUrl"), QStringLiteral("https://tokens.test:8443")}};
    QTest::newRow("set") << withUrl << QStringLiteral("merideldevice") << QStringLiteral("https://tokens.test:8443");
    QTest::newRow("unset") << QVariantMap() << QStringLiteral("merideldevice") << QString();
    QTest::newRow("other service") << withUrl << QStringLiteral("other") << QString();
}

void tst_Tessara::domainUrlFromSettings()
{
    QFETCH(QVariantMap, settings);
    QFETCH(QString, serviceKey);
    QFETCH(QString, url);
    NearDataCacheManager::instance()->setData(settings);
    KDomainMgr *domains = KCoreApplication::getDomainMgr(QCoreApplication::instance());
    QVERIFY(domains);
    QCOMPARE(domains->getDomainUrl(serviceKey), url);
}

void tst_Tessara::noDomainManagerWithoutApplication()
{
    QVERIFY(!KCoreApplication::getDomainMgr(nullptr));
}

void tst_Tessara::deviceIdSettingWins()
{
    NearDataCacheManager::instance()->setData({{QStringLiteral("DeviceId"), QStringLiteral("device-7")}});
    QCOMPARE(KDcInfoCDetail::getHdid3(), QStringLiteral("device-7"));
}

void tst_Tessara::generatedDeviceIdIsStableAndStored()
{
    const QString first = KDcInfoCDetail::getHdid3();
    QCOMPARE(first.size(), 32);
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(first).hasMatch());
    QCOMPARE(KDcInfoCDetail::getHdid3(), first);

    QString fromWorker;
    std::thread([&] { fromWorker = KDcInfoCDetail::getHdid3(); }).join();
    QCOMPARE(fromWorker, first);

    // kept where the next run finds it, under the temporary settings path
    QSettings store(QSettings::UserScope, QStringLiteral("meridel"), QStringLiteral("tessara"));
    QVERIFY(store.fileName().startsWith(m_settingsDir.path()));
    QCOMPARE(store.value(QStringLiteral("hdid3")).toString(), first);
}

void tst_Tessara::pluginInfoIsRecorded()
{
    QVERIFY(KPluginInfoCollector::collectRunInfoByModuleName(QStringLiteral("tameridel")));
    QVERIFY(KPluginInfoCollector::collectedModuleNames().contains(QStringLiteral("tameridel")));
}

QTEST_GUILESS_MAIN(tst_Tessara)
#include "tst_tessara.moc"
