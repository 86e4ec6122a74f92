#pragma once

#include <thread>

namespace Nearfield {

// The library's main thread is whichever thread asks first; the manager's init asks first in
// normal use. The test seam resets it so that separate cases can fix their own thread.
std::thread::id getMainThreadId();
bool isMainThread();

namespace testing {
void resetMainThreadId();
}

} // namespace Nearfield
