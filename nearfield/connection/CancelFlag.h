#pragma once

#include <atomic>

namespace Nearfield {

// Shared by a task and its packages: set on the main thread, read on the send thread,
// never cleared, so a lone atomic byte is enough.
class CancelFlag
{
public:
    void set() { m_set.store(true, std::memory_order_relaxed); }
    bool isSet() const { return m_set.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> m_set{false};
};

} // namespace Nearfield
