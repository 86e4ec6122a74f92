#pragma once

#include <atomic>

namespace Discover {

// Marks the time a host callback runs: a controller released inside one is destroyed later,
// through the event loop, not under the provider that is calling back.
class DiscoverCallbackScope
{
public:
    DiscoverCallbackScope() { ++s_depth; }
    ~DiscoverCallbackScope() { --s_depth; }
    DiscoverCallbackScope(const DiscoverCallbackScope &) = delete;
    DiscoverCallbackScope &operator=(const DiscoverCallbackScope &) = delete;

    static bool inCallback() { return s_depth.load() > 0; }

private:
    static inline std::atomic<int> s_depth{0};
};

} // namespace Discover
