#pragma once

#include <QString>

namespace vyn {
namespace dirs {

// The user's documents directory; created first when create is true.
QString documents(bool create);

} // namespace dirs
} // namespace vyn
