#include "nearfield/core/MainThread_p.h"

#include <mutex>

namespace Nearfield {

namespace {
std::mutex s_mutex;
bool s_fixed = false;
std::thread::id s_mainThreadId;
} // namespace

std::thread::id getMainThreadId()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    if (!s_fixed) {
        s_mainThreadId = std::this_thread::get_id();
        s_fixed = true;
    }
    return s_mainThreadId;
}

bool isMainThread()
{
    return std::this_thread::get_id() == getMainThreadId();
}

namespace testing {
void resetMainThreadId()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_fixed = false;
}
} // namespace testing

} // namespace Nearfield
