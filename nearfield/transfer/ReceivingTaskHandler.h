#pragma once

#include <QString>

#include <memory>

namespace Nearfield {

class AdaptDataPackage;
class CommonBodyHandlers;
class ConnectChannel;
class FileDataImpl;
struct NearFileInfo;

// Builds the receiving tasks for the bodies of a peer's common packages: messages, file
// requests and blocks, and the answers to its cancel, pause and continue. Stateless; the
// channel's common handler calls it through the registry it fills.
class ReceivingTaskHandler
{
public:
    // Every kind above, registered; the caller owns the registry and lends it to its channels.
    static std::shared_ptr<CommonBodyHandlers> makeBodyHandlers();
    static void registerInto(CommonBodyHandlers &handlers);

    static void handleMessage(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel,
                              const std::shared_ptr<AdaptDataPackage> &body);
    static void handleStreamBlock(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel,
                                  const std::shared_ptr<AdaptDataPackage> &body);
    static void handleStreamInfo(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel,
                                 const std::shared_ptr<AdaptDataPackage> &body);
    static void handleStreamCancel(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel,
                                   const std::shared_ptr<AdaptDataPackage> &body);
    static void handleStreamPause(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel,
                                  const std::shared_ptr<AdaptDataPackage> &body);
    static void handleStreamContinue(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel,
                                     const std::shared_ptr<AdaptDataPackage> &body);
    // The owner id's resume file of the direction ("send" or "receive") under the channel's
    // download directory, when there is one.
    static bool hasResumeConfig(const std::shared_ptr<ConnectChannel> &channel, const QString &ownerId,
                                const QString &direction, QString *path);

private:
    // A continue request for a file the channel does not know: a resume file may.
    static void continueFromResumeFile(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel,
                                       const std::shared_ptr<FileDataImpl> &data);
    // The request's file data from the pool, filled from its body; empty (logged) otherwise.
    static std::shared_ptr<FileDataImpl> requestData(const std::shared_ptr<AdaptDataPackage> &body,
                                                     const char *noneLog);
    // A continue request for a file that runs on the channel: answered when it is the same file.
    static void continueRunningFile(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel,
                                    const std::shared_ptr<FileDataImpl> &data, const NearFileInfo &local,
                                    bool isSender);
};

} // namespace Nearfield
