#include "nearfield/connection/CommonBodyHandlers.h"

namespace Nearfield {

bool CommonBodyHandlers::isHandled(AdaptType kind)
{
    return adaptTypeFromWire(qint32(kind)) != AdaptType::None;
}

void CommonBodyHandlers::registerHandler(AdaptType kind, AdaptPackageHandler handler)
{
    if (!isHandled(kind) || !handler || m_handlers[std::size_t(kind)])
        return;
    m_handlers[std::size_t(kind)] = std::move(handler);
}

bool CommonBodyHandlers::handles(AdaptType kind) const
{
    return isHandled(kind) && bool(m_handlers[std::size_t(kind)]);
}

bool CommonBodyHandlers::handle(AdaptType kind, qint64 taskId, const std::shared_ptr<ConnectChannel> &channel,
                                const std::shared_ptr<AdaptDataPackage> &body) const
{
    if (!handles(kind))
        return false;
    m_handlers[std::size_t(kind)](taskId, channel, body);
    return true;
}

} // namespace Nearfield
