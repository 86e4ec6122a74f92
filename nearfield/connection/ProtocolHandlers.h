#pragma once

#include "nearfield/connection/IProtocolHandler.h"

#include <functional>

namespace Nearfield {

class AdaptDataPackage;
class FileDataImpl;
struct NearFileInfo;

using AdaptPackageHandler =
    std::function<void(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel,
                       const std::shared_ptr<AdaptDataPackage> &body)>;

// Calls handler with the package's task id and body when the channel is set and the package
// is one of ours carrying an ordinary body; otherwise does nothing.
void dispatchAdaptPackage(const std::shared_ptr<ConnectChannel> &channel, const std::shared_ptr<BasePackage> &package,
                          const AdaptPackageHandler &handler);
// True only for one of our packages whose body has body type 0.
bool isAdaptTypeEmpty(const std::shared_ptr<BasePackage> &package);

// Header type 0, and bodies of type 0: answered with an acknowledgement carrying error 1011.
class UnkownProtocolHanlder : public IProtocolHandler
{
public:
    void handleProtocol(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel,
                        const std::shared_ptr<BasePackage> &package) override;
};

// Header type 1: requests, by body type, for the receiving tasks.
class CommonProtocolHandler : public IProtocolHandler
{
public:
    void handleProtocol(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel,
                        const std::shared_ptr<BasePackage> &package) override;

    void handleMessage(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel,
                       const std::shared_ptr<AdaptDataPackage> &body);
    void handleStreamBlock(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel,
                           const std::shared_ptr<AdaptDataPackage> &body);
    void handleStreamInfo(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel,
                          const std::shared_ptr<AdaptDataPackage> &body);
    void handleStreamCancel(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel,
                            const std::shared_ptr<AdaptDataPackage> &body);
    void handleStreamPause(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel,
                           const std::shared_ptr<AdaptDataPackage> &body);
    void handleStreamContinue(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel,
                              const std::shared_ptr<AdaptDataPackage> &body);
    // The owner id's resume file of the direction ("send" or "receive") under the channel's
    // download directory, when there is one.
    static bool hasResumeConfig(const std::shared_ptr<ConnectChannel> &channel, const QString &ownerId,
                                const QString &direction, QString *path);

private:
    // A continue request for a file the channel does not know: a resume file may.
    void continueFromResumeFile(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel,
                                const std::shared_ptr<FileDataImpl> &data);
    // The request's file data from the pool, filled from its body; empty (logged) otherwise.
    std::shared_ptr<FileDataImpl> requestData(const std::shared_ptr<AdaptDataPackage> &body, const char *noneLog);
    // A continue request for a file that runs on the channel: answered when it is the same file.
    void continueRunningFile(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel,
                             const std::shared_ptr<FileDataImpl> &data, const NearFileInfo &local, bool isSender);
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
