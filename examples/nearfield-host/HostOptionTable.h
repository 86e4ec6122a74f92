#pragma once

#include "HostArguments.h"

#include <vector>

// The rows every command shares (settings, time-out, verbose, plain...) and command-specific
// ones; main adds the commands.
std::vector<HostOption> hostOptions();
