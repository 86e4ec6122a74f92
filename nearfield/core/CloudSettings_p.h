#pragma once

#include "platform/zentrix/KSingleton.h"

#include <mutex>

namespace Nearfield {

// The cloud settings' flag for the token service's test environment, read anew.
bool readTestEnvironmentSetting();
// The same flag, read once per process; safe from any thread.
bool isTestEnvironment();

// What the process read once from the cloud settings, reached through the host's registry.
class CloudSettings : public zentrix::KSingleton
{
    Q_OBJECT
public:
    static CloudSettings *instance();

    bool isTestEnvironment();

private:
    CloudSettings() = default;

    std::once_flag m_testEnvironmentRead;
    bool m_testEnvironment = false;
};

} // namespace Nearfield
