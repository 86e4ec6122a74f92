#pragma once

namespace Nearfield {

// The cloud settings' flag for the token service's test environment, read anew.
bool readTestEnvironmentSetting();
// The same flag, read once per process; safe from any thread.
bool isTestEnvironment();

} // namespace Nearfield
