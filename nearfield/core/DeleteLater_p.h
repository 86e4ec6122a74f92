#pragma once

#include <QObject>

#include <memory>

namespace Nearfield {

// Shared ownership of a QObject that signals may still be delivering to: the last release
// deletes it through its thread's event loop, never in the middle of its own signal.
template <class T>
std::shared_ptr<T> makeDeleteLaterShared(T *object)
{
    return std::shared_ptr<T>(object, [](T *doomed) { doomed->deleteLater(); });
}

} // namespace Nearfield
