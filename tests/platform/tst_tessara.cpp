#include "platform/tessara/KCoreApplication.h"
#include "platform/tessara/KDcInfoCDetail.h"
#include "platform/tessara/KPluginInfoCollector.h"

#include <QtTest>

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
    KDcInfoCDetail::setConfiguredHdid3(QString());
    KCoreApplication::getDomainMgr(QCoreApplication::instance())->setDomainUrl(QStringLiteral("merideldevice"), QString());
}

void tst_Tessara::domainUrlFromSettings_data()
{
    QTest::addColumn<QString>("configured");
    QTest::addColumn<QString>("serviceKey");
    QTest::addColumn<QString>("url");
    const QString withUrl = QStringLiteral("https://tokens.test:8443");
    QTest::newRow("set") << withUrl << QStringLiteral("merideldevice") << QStringLiteral("https://tokens.test:8443");
    QTest::newRow("unset") << QString() << QStringLiteral("merideldevice") << QString();
    QTest::newRow("other service") << withUrl << QStringLiteral("other") << QString();
}

void tst_Tessara::domainUrlFromSettings()
{
    QFETCH(QString, configured);
    QFETCH(QString, serviceKey);
    QFETCH(QString, url);
    KDomainMgr *domains = KCoreApplication::getDomainMgr(QCoreApplication::instance());
    QVERIFY(domains);
    domains->setDomainUrl(QStringLiteral("merideldevice"), configured);
    QCOMPARE(domains->getDomainUrl(serviceKey), url);
}

void tst_Tessara::noDomainManagerWithoutApplication()
{
    QVERIFY(!KCoreApplication::getDomainMgr(nullptr));
}

void tst_Tessara::deviceIdSettingWins()
{
    KDcInfoCDetail::setConfiguredHdid3(QStringLiteral("device-7"));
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
