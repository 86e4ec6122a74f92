#pragma once

// Not part of the public API: reaches a manager's implementation from the library's own tests.

#include "nearfield/core/NearFieldManager.h"

#include <memory>

namespace Nearfield {

class NearFieldManagerAccess
{
public:
    static std::shared_ptr<NearfieldManagerImpl> impl(NearFieldManager &manager) { return manager.m_impl; }
};

namespace testing {
// Reaches the implementation from tests (own id seeds, internal state); not for hosts.
inline std::shared_ptr<NearfieldManagerImpl> managerImpl(NearFieldManager &manager)
{
    return NearFieldManagerAccess::impl(manager);
}
} // namespace testing

} // namespace Nearfield
