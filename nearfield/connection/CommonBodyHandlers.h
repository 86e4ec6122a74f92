#pragma once

#include "nearfield/core/AdaptType_p.h"

#include <array>
#include <functional>
#include <memory>

namespace Nearfield {

class AdaptDataPackage;
class ConnectChannel;

using AdaptPackageHandler =
    std::function<void(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel,
                       const std::shared_ptr<AdaptDataPackage> &body)>;

// What the connection does with each body kind of a common package: the layer above fills it
// (transfer builds its receiving tasks here) and hands it to the channels through their
// services, so the connection never names the tasks. Filled once, then only read; shared by
// a manager's channels. Main thread.
class CommonBodyHandlers
{
public:
    // The first registration of a kind stays; a kind outside the known ones, and None, are
    // never taken.
    void registerHandler(AdaptType kind, AdaptPackageHandler handler);
    bool handles(AdaptType kind) const;
    // Calls the kind's handler; false, calling nothing, when it has none.
    bool handle(AdaptType kind, qint64 taskId, const std::shared_ptr<ConnectChannel> &channel,
                const std::shared_ptr<AdaptDataPackage> &body) const;

private:
    static constexpr std::size_t kindCount = std::size_t(AdaptType::StreamContinue) + 1;
    static bool isHandled(AdaptType kind);

    std::array<AdaptPackageHandler, kindCount> m_handlers;
};

} // namespace Nearfield
