#pragma once

#include "platform/zentrix/KSingleton.h"

#include <QString>

namespace Nearfield {

// The one way every singleton of the library is reached: the cached pointer, else the host's
// registry, else register a new one whose release deletes it and clears the cache.
// `create` returns a new, empty T (it runs where the caller may reach T's private constructor).
template <typename T, typename Create>
T *singletonInstance(const QString &name, T *&cache, Create create)
{
    if (cache)
        return cache;
    auto *found = qobject_cast<T *>(zentrix::KSingleton::getSingleton(name));
    if (!found) {
        T **cached = &cache;
        zentrix::KSingleton::registerSingleton(
            name, [create] { return static_cast<zentrix::KSingleton *>(create()); },
            [cached](zentrix::KSingleton *object) {
                delete object;
                *cached = nullptr;
            });
        found = qobject_cast<T *>(zentrix::KSingleton::getSingleton(name));
    }
    cache = found;
    return cache;
}

} // namespace Nearfield
