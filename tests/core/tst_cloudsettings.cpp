#include "nearfield/core/CloudSettings_p.h"
#include "platform/vyn/KZEFCloudSettings.h"

#include <QtTest>

using namespace Nearfield;

// The flag is read once per process, so these cases have their own executable.
class tst_CloudSettings : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void absentReadsFalse();
    void readsTheDevicesGroup();
    void testEnvironmentIsReadOnce();

private:
    void store(const QVariant &value);
    QTemporaryDir m_settingsDir;
};

void tst_CloudSettings::initTestCase()
{
    QVERIFY(m_settingsDir.isValid());
    // Keep the user's real settings out of reach before any QSettings exists.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settingsDir.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_settingsDir.path());
}

void tst_CloudSettings::store(const QVariant &value)
{
    vyn::KZEFCloudSettings settings;
    settings.beginGroup(QStringLiteral("usercenter"));
    settings.beginGroup(QStringLiteral("devices"));
    if (value.isValid())
        settings.setValue(QStringLiteral("meridels_test_environment"), value);
    else
        settings.remove(QStringLiteral("meridels_test_environment"));
    settings.sync();
    QVERIFY(settings.fileName().startsWith(m_settingsDir.path()));
}

void tst_CloudSettings::absentReadsFalse()
{
    store(QVariant());
    QVERIFY(!readTestEnvironmentSetting());
}

void tst_CloudSettings::readsTheDevicesGroup()
{
    store(true);
    QVERIFY(readTestEnvironmentSetting());
    {
        // the same key outside the group does not count
        vyn::KZEFCloudSettings settings;
        settings.setValue(QStringLiteral("meridels_test_environment"), false);
    }
    QVERIFY(readTestEnvironmentSetting());
    store(QStringLiteral("false"));
    QVERIFY(!readTestEnvironmentSetting());
}

void tst_CloudSettings::testEnvironmentIsReadOnce()
{
    store(true);
    QVERIFY(isTestEnvironment());
    store(false);
    QVERIFY(!readTestEnvironmentSetting());
    QVERIFY(isTestEnvironment());
}

QTEST_GUILESS_MAIN(tst_CloudSettings)
#include "tst_cloudsettings.moc"
