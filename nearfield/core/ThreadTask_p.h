#pragma once

#include <QMetaType>

#include <functional>

namespace Nearfield {
class NearfieldManagerImpl;
} // namespace Nearfield

// Work that must run on the main thread, with the manager implementation it was posted for.
using ThreadTask = std::function<void(Nearfield::NearfieldManagerImpl *)>;

Q_DECLARE_METATYPE(ThreadTask)
