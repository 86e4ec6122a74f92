#pragma once

#include "nearfield/core/NearFileInfo.h"

namespace Nearfield {

// Registers the record under both names a signal signature may spell ("NearFileInfo" inside
// the namespace, "Nearfield::NearFileInfo" outside), so it travels in queued signals.
// Safe to call more than once and from any thread.
void registerNearFileInfoMetaType();

} // namespace Nearfield
