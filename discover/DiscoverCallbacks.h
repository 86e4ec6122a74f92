#pragma once

#include <discover/DiscoverInfo.h>

#include <functional>

namespace Discover {

// changed: the report added the service to the search's found set or removed it from it.
using DiscoverSearchCallback = std::function<void(quint64 type, const FindDiscoverServiceInfo &info, bool changed)>;
using DiscoverServiceCallback = std::function<void(const DiscoverCommingClientInfo &client)>;

} // namespace Discover
