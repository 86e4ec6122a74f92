/*
 * Gives the message builder interface its out-of-line virtual destructor.
 */
#include "discover/IMulticast_p.h"

namespace Discover {

IMulticast::~IMulticast() = default;

} // namespace Discover
