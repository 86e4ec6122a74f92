#include "nearfield/connection/ProtocolHandlerController.h"

#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/connection/NearfieldPackage.h"
#include "nearfield/connection/ProtocolHandlers.h"
#include "nearfield/core/NearfieldFormats_p.h"
#include "nearfield/core/NearfieldLog_p.h"

namespace Nearfield {

ProtocolHandlerController::ProtocolHandlerController(const std::shared_ptr<const CommonBodyHandlers> &bodyHandlers)
{
    registerHandler(makeHandlerKey(qint32(ProtocolType::Unknown)), std::make_shared<UnkownProtocolHanlder>());
    registerHandler(makeHandlerKey(qint32(ProtocolType::Common)),
                    std::make_shared<CommonProtocolHandler>(bodyHandlers));
    registerHandler(makeHandlerKey(qint32(ProtocolType::Auth)), std::make_shared<AuthProtocolHandler>());
    registerHandler(makeHandlerKey(qint32(ProtocolType::Ack)), std::make_shared<AckProtocolHandler>());
    registerHandler(makeHandlerKey(qint32(ProtocolType::Ping)), std::make_shared<PingProtocolHandler>());
    registerHandler(makeHandlerKey(qint32(ProtocolType::Pong)), std::make_shared<PongProtocolHandler>());
}

ProtocolHandlerController::~ProtocolHandlerController() = default;

void ProtocolHandlerController::registerHandler(const QString &key, const std::shared_ptr<IProtocolHandler> &handler)
{
    if (!m_handlers.contains(key))
        m_handlers.insert(key, handler);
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
    if (auto nearfieldPackage = std::dynamic_pointer_cast<NearfieldPackage>(package)) {
        const ProtocolType headerType = nearfieldPackage->getHeaderType();
        if ((headerType == ProtocolType::Common || headerType == ProtocolType::Ack)
            && !(channel && channel->hasPublishedToken())) {
            NF_LOG(QStringLiteral("drop package before authentication, type = %1, taskId = %2")
                       .arg(qint32(headerType))
                       .arg(package->taskId()));
            return;
        }
    }
    QString key = package->handlerKey();
    if (isAdaptTypeEmpty(package))
        key = makeHandlerKey(qint32(ProtocolType::Unknown));
    const std::shared_ptr<IProtocolHandler> handler = m_handlers.value(key);
    if (!handler)
        return;
    handler->handleProtocol(package->taskId(), channel, package);
}

} // namespace Nearfield
