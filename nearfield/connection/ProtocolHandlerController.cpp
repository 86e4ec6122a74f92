#include "nearfield/connection/ProtocolHandlerController.h"

#include "nearfield/connection/AdaptDataPackage.h"
#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/connection/NearfieldPackage.h"
#include "nearfield/connection/ProtocolHandlers.h"
#include "nearfield/core/NearfieldFormats_p.h"
#include "nearfield/core/NearfieldLog_p.h"

namespace Nearfield {

ProtocolHandlerController::ProtocolHandlerController(const std::shared_ptr<const CommonBodyHandlers> &bodyHandlers)
{
    registerHandler(ProtocolType::Unknown, std::make_shared<UnkownProtocolHanlder>());
    registerHandler(ProtocolType::Common, std::make_shared<CommonProtocolHandler>(bodyHandlers));
    registerHandler(ProtocolType::Auth, std::make_shared<AuthProtocolHandler>());
    registerHandler(ProtocolType::Ack, std::make_shared<AckProtocolHandler>());
    registerHandler(ProtocolType::Ping, std::make_shared<PingProtocolHandler>());
    registerHandler(ProtocolType::Pong, std::make_shared<PongProtocolHandler>());
}

ProtocolHandlerController::~ProtocolHandlerController() = default;

void ProtocolHandlerController::registerHandler(ProtocolType type, const std::shared_ptr<IProtocolHandler> &handler)
{
    std::shared_ptr<IProtocolHandler> &slot = m_handlers[slotOf(type)];
    if (!slot)
        slot = handler;
}

std::size_t ProtocolHandlerController::slotOf(ProtocolType type)
{
    return std::size_t(qint32(type) - qint32(ProtocolType::Ping));
}

const std::shared_ptr<IProtocolHandler> *ProtocolHandlerController::handlerByKey(const QString &key) const
{
    // Packages of other kinds name their handler by key; rare, so the keys are made here.
    for (qint32 type = qint32(ProtocolType::Ping); type <= qint32(ProtocolType::Ack); ++type) {
        if (key == makeHandlerKey(type))
            return &m_handlers[slotOf(ProtocolType(type))];
    }
    return nullptr;
}

void ProtocolHandlerController::handleProtocol(const std::shared_ptr<ConnectChannel> &channel,
                                               const std::shared_ptr<BasePackage> &package)
{
    if (!package) {
        NF_LOG(QStringLiteral("package is null"));
        return;
    }
    // Messages, files and acknowledgements are only taken from an admitted peer; a peer that
    // never authenticated could otherwise deliver them, even in clear.
    const std::shared_ptr<IProtocolHandler> *handler = nullptr;
    if (const auto *nearfieldPackage = dynamic_cast<const NearfieldPackage *>(package.get())) {
        const ProtocolType headerType = nearfieldPackage->getHeaderType();
        if ((headerType == ProtocolType::Common || headerType == ProtocolType::Ack)
            && !(channel && channel->hasPublishedToken())) {
            NF_LOG(QStringLiteral("drop package before authentication, type = %1, taskId = %2")
                       .arg(qint32(headerType))
                       .arg(package->taskId()));
            return;
        }
        // The header type is always one of the known ones once read (see protocolTypeFromWire).
        const auto *body = dynamic_cast<const AdaptDataPackage *>(nearfieldPackage->getAdaptPackage().get());
        const bool emptyKind = body && body->getAdaptType() == AdaptType::None;
        handler = &m_handlers[slotOf(emptyKind ? ProtocolType::Unknown : headerType)];
    } else {
        handler = handlerByKey(package->handlerKey());
    }
    if (!handler || !*handler)
        return;
    (*handler)->handleProtocol(package->taskId(), channel, package);
}

} // namespace Nearfield
