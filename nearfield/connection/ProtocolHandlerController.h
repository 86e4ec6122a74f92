#pragma once

#include "nearfield/connection/NearfieldProtocol.h"

#include <QObject>
#include <QString>

#include <array>
#include <memory>

namespace Nearfield {

class BasePackage;
class CommonBodyHandlers;
class ConnectChannel;
class IProtocolHandler;

// Hands every received package of a channel to the handler of its header type. Main thread.
class ProtocolHandlerController : public QObject
{
    Q_OBJECT
public:
    // The common packages' bodies go to bodyHandlers; without it every kind is refused.
    explicit ProtocolHandlerController(const std::shared_ptr<const CommonBodyHandlers> &bodyHandlers);
    ~ProtocolHandlerController() override;

    void handleProtocol(const std::shared_ptr<ConnectChannel> &channel, const std::shared_ptr<BasePackage> &package);

private:
    // The first registration of a type stays.
    void registerHandler(ProtocolType type, const std::shared_ptr<IProtocolHandler> &handler);
    static std::size_t slotOf(ProtocolType type);
    const std::shared_ptr<IProtocolHandler> *handlerByKey(const QString &key) const;

    // By header type, from Ping to Ack: found without making a key per package.
    std::array<std::shared_ptr<IProtocolHandler>, std::size_t(qint32(ProtocolType::Ack) - qint32(ProtocolType::Ping) + 1)>
        m_handlers;
};

} // namespace Nearfield
