#pragma once

#include <QMap>
#include <QObject>
#include <QString>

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
    // The first registration of a key stays.
    void registerHandler(const QString &key, const std::shared_ptr<IProtocolHandler> &handler);

    QMap<QString, std::shared_ptr<IProtocolHandler>> m_handlers;
};

} // namespace Nearfield
