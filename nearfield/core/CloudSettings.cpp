#include "nearfield/core/CloudSettings_p.h"

#include "nearfield/core/NearfieldKeys_p.h"
#include "platform/vyn/KZEFCloudSettings.h"

namespace Nearfield {

bool readTestEnvironmentSetting()
{
    vyn::KZEFCloudSettings settings(QSettings::UserScope);
    settings.beginGroup(Keys::CloudGroupUserCenter);
    settings.beginGroup(Keys::CloudGroupDevices);
    return settings.value(Keys::CloudTestEnvironment, false).toBool();
}

bool isTestEnvironment()
{
    static const bool testEnvironment = readTestEnvironmentSetting();
    return testEnvironment;
}

} // namespace Nearfield
