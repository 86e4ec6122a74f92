#include "nearfield/core/CloudSettings_p.h"

#include "nearfield/core/NearfieldKeys_p.h"
#include "nearfield/core/SingletonAccess_p.h"
#include "platform/vyn/KZEFCloudSettings.h"

namespace Nearfield {

namespace {
CloudSettings *s_instance = nullptr;
} // namespace

bool readTestEnvironmentSetting()
{
    vyn::KZEFCloudSettings settings(QSettings::UserScope);
    settings.beginGroup(Keys::CloudGroupUserCenter);
    settings.beginGroup(Keys::CloudGroupDevices);
    return settings.value(Keys::CloudTestEnvironment, false).toBool();
}

bool isTestEnvironment()
{
    return CloudSettings::instance()->isTestEnvironment();
}

CloudSettings *CloudSettings::instance()
{
    return singletonInstance(QStringLiteral("NearCloudSettings"), s_instance, [] { return new CloudSettings(); });
}

bool CloudSettings::isTestEnvironment()
{
    std::call_once(m_testEnvironmentRead, [this] { m_testEnvironment = readTestEnvironmentSetting(); });
    return m_testEnvironment;
}

} // namespace Nearfield
