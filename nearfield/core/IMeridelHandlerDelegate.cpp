#include "nearfield/core/IMeridelHandlerDelegate.h"

namespace Nearfield {

// Out of line so the type information is emitted once, in the library, and the registry's
// checked casts work across the library boundary.
IMeridelHandlerDelegate::~IMeridelHandlerDelegate() = default;

} // namespace Nearfield
