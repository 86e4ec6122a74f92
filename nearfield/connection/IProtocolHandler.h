#pragma once

#include <QtGlobal>

#include <memory>

namespace Nearfield {

class BasePackage;
class ConnectChannel;

// Handles the received packages of one header type. Stateless: one instance serves a channel.
class IProtocolHandler
{
public:
    virtual ~IProtocolHandler() = default;
    virtual void handleProtocol(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel,
                                const std::shared_ptr<BasePackage> &package) = 0;
};

} // namespace Nearfield
