#include "platform/zentrix/Zentrix.h"

#include <atomic>

namespace zentrix {

static std::atomic<int> s_initCount{0};

void Zentrix::init()
{
    ++s_initCount;
}

void Zentrix::deinit()
{
    int current = s_initCount.load();
    while (current > 0 && !s_initCount.compare_exchange_weak(current, current - 1)) {
    }
}

int Zentrix::initCount()
{
    return s_initCount.load();
}

} // namespace zentrix
