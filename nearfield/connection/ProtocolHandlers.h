#pragma once

#include "nearfield/connection/CommonBodyHandlers.h"
#include "nearfield/connection/IProtocolHandler.h"

class QString;

namespace Nearfield {

// Calls handler with the package's task id and body when the channel is set and the package
// is one of ours carrying an ordinary body; otherwise does nothing.
void dispatchAdaptPackage(const std::shared_ptr<ConnectChannel> &channel, const std::shared_ptr<BasePackage> &package,
                          const AdaptPackageHandler &handler);
// True only for one of our packages whose body has body type 0.
bool isAdaptTypeEmpty(const std::shared_ptr<BasePackage> &package);
// Answers a package of a type this side does not know with an acknowledgement carrying error
// 1011 and the message naming the level ("Unknown L1 type" or "Unknown L2 type").
void answerUnknownType(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel, const QString &message);

// Header type 0, and bodies of type 0: answered with an acknowledgement carrying error 1011.
class UnkownProtocolHanlder : public IProtocolHandler
{
public:
    void handleProtocol(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel,
                        const std::shared_ptr<BasePackage> &package) override;
};

// Header type 1: each body kind to the handler registered for it; a kind without one is
// answered as body type 0 is.
class CommonProtocolHandler : public IProtocolHandler
{
public:
    explicit CommonProtocolHandler(std::shared_ptr<const CommonBodyHandlers> bodyHandlers);

    void handleProtocol(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel,
                        const std::shared_ptr<BasePackage> &package) override;

private:
    std::shared_ptr<const CommonBodyHandlers> m_bodyHandlers;
};

// Header type -1: the authentication body, for the channel's authentication check.
class AuthProtocolHandler : public IProtocolHandler
{
public:
    void handleProtocol(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel,
                        const std::shared_ptr<BasePackage> &package) override;
};

// Header type 2: acknowledgements, for the channel's task registry.
class AckProtocolHandler : public IProtocolHandler
{
public:
    void handleProtocol(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel,
                        const std::shared_ptr<BasePackage> &package) override;
};

// Header type -3: reports the peer's version and answers with a pong.
class PingProtocolHandler : public IProtocolHandler
{
public:
    void handleProtocol(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel,
                        const std::shared_ptr<BasePackage> &package) override;
};

// Header type -2: reports the pong and the peer's version.
class PongProtocolHandler : public IProtocolHandler
{
public:
    void handleProtocol(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel,
                        const std::shared_ptr<BasePackage> &package) override;
};

} // namespace Nearfield
