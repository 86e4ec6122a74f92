#pragma once

#include "nearfield/connection/ChannelAdmission.h"
#include "nearfield/connection/ChannelFileController.h"
#include "nearfield/connection/ChannelReceivePath.h"
#include "nearfield/connection/ChannelSendPath.h"
#include "nearfield/connection/FileControllerPair.h"
#include "nearfield/connection/IPackageChannel.h"
#include "nearfield/connection/TokenInfo.h"
#include "nearfield/core/TransferSizes_p.h"

#include <QMap>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <QString>
#include <QVariant>

#include <deque>
#include <memory>

namespace Nearfield {

class AdaptDataPackage;
class AuthCheckHelper;
class AuthCheckRateLimiter;
class BasePackage;
class ClientSocket;
class CommonBodyHandlers;
class CommonSignalObject;
class ConnectChannel;
class NearfieldConnectHandler;
class NearfieldHandlerManager;
class NearfieldObserverCenter;
class FileInfoProcess;
struct NearFileInfo;
class PackageTrackHelper;
class ProtocolHandlerController;
class SeedCreator;
class SocketReciveController;
class Task;
class DownloadBudget;
class TransferOwners;
class TaskManager;
class ThreadPoolManager;

// What a channel takes from its manager.
struct ChannelServices
{
    std::shared_ptr<ThreadPoolManager> threadPoolManager;
    std::shared_ptr<SeedCreator> seedCreator;
    std::shared_ptr<NearfieldObserverCenter> observerCenter;
    std::shared_ptr<NearfieldHandlerManager> handlerManager;
    std::shared_ptr<FileInfoProcess> fileInfoProcess;
    // Shared by the manager's channels: token checks by source address.
    std::shared_ptr<AuthCheckRateLimiter> checkLimiter;
    // Shared by the manager's channels: downloads open at once.
    std::shared_ptr<DownloadBudget> downloadBudget;
    // Shared by the manager's channels: who holds each owner id, downloads never written.
    std::shared_ptr<TransferOwners> transferOwners = nullptr;
    // The watchdogs that bound what a peer can hold: admission of an accepted connection, a
    // partial frame, a send queue over its cap.
    int watchdogIntervalMs = Deadlines::WatchdogMs;
    qint64 queueCapBytes = Sizes::SendQueueCapBytes;
    // What is left of an accepted connection's admission deadline when its channel is made
    // (it may have waited for a place); below 0 the whole interval.
    int admissionLeftMs = -1;
    // The file controllers, made by the layer that knows them: the receiving one once the
    // connection is up, the sending one once the peer's version is known. Without them the
    // channel moves messages only.
    FileReceiverFactory makeFileReceiver = nullptr;
    FileSenderFactory makeFileSender = nullptr;
    // What the layers above do with the bodies of common packages; a kind it lacks is refused.
    std::shared_ptr<const CommonBodyHandlers> commonBodyHandlers = nullptr;
};

// One TCP connection to one peer and everything that hangs off it. Always held by a
// std::shared_ptr whose deleter calls deleteLater; its parts are handed weak references.
// Main thread only.
class ConnectChannel : public QObject, public IPackageChannel, public std::enable_shared_from_this<ConnectChannel>
{
    Q_OBJECT
public:
    // An accepted connection.
    explicit ConnectChannel(const std::shared_ptr<ClientSocket> &socket);
    // An outgoing connection; init makes the socket.
    ConnectChannel();
    ~ConnectChannel() override;

    // The settings map is not used; the verify type picks the authentication delegate.
    bool init(const ChannelServices *services, const QString &ip, quint16 port, qint32 verifyType, qint32 timeoutMs,
              const QString &downloadPath, const QString &sessionId, const QString &userString,
              const QMap<QString, QVariant> &settings);
    bool initSocketConnect(const QString &ip, quint16 port, qint32 timeoutMs);
    void initWhenConnect();

    void addtoQueue(qint32 headerType, const std::shared_ptr<AdaptDataPackage> &adapt) override;
    // Gives the task an id when it has none, stamps its start and starts it.
    void addTask(const std::shared_ptr<Task> &task);
    qint64 newTaskId() override;
    // Receiving files first (isSender false), then sending files (isSender true).
    bool findFileInfoByFildId(const QString &fileId, NearFileInfo *fileInfo, bool *isSender = nullptr) const;
    bool findFileInfoByOwnerId(const QString &ownerId, NearFileInfo *fileInfo, bool *isSender = nullptr) const;
    std::shared_ptr<Task> findTaskByFildId(const QString &fileId) const;
    // The registry's task under the id, empty when there is none.
    std::shared_ptr<Task> findTaskById(qint64 taskId) const;

    qint8 getHostVersion() const { return m_hostVersion; }
    QString getPeerIp() const;
    quint16 getPeerPort() const;
    std::shared_ptr<NearfieldObserverCenter> getObserverCenter() const { return m_observerCenter; }
    // The block writer; absent until the connection is up.
    std::shared_ptr<ChannelFileController> getFileReceiver() const { return m_files.receiver(); }
    // The block reader; absent until the peer's version is known.
    std::shared_ptr<ChannelFileController> getFileSender() const { return m_files.sender(); }
    std::shared_ptr<ThreadPoolManager> getThreadPoolManager() const { return m_threadPoolManager; }
    std::shared_ptr<DownloadBudget> getDownloadBudget() const { return m_downloadBudget; }
    std::shared_ptr<FileInfoProcess> getFileInfoProcess() const { return m_fileInfoProcess; }
    std::shared_ptr<NearfieldHandlerManager> getHandlerManager() const { return m_handlerManager; }
    std::shared_ptr<TransferOwners> getTransferOwners() const { return m_transferOwners; }
    // Borrowed: kept only as a QPointer.
    CommonSignalObject *getSignalObject() const { return m_signalObject.get(); }
    QString getDownloadPath() const { return m_downloadPath; }
    AuthCheckHelper *getAuthCheckHelper() const { return m_admission.helper(); }
    std::shared_ptr<AuthCheckRateLimiter> getCheckLimiter() const { return m_checkLimiter; }
    SocketReciveController *getReciveController() const { return m_receivePath.controller(); }
    bool hasSessionId() const { return !m_sessionId.isEmpty(); }
    bool isServer() const { return m_isServer; }
    // Whether this channel has published a token: its peer has been admitted.
    bool hasPublishedToken() const { return m_admission.hasPublished(); }
    const PackageTrackHelper *getPackageTracker() const { return m_sendPath.tracker(); }
    bool isConnected() const;
    // Since the last package from the peer (pings included), or since the channel was made.
    qint64 idleMs() const { return m_sinceLastPackage.elapsed(); }
    // A message or file (a paused one too) is under way: closing would fail it.
    bool hasTasks() const;
    // Ends the connection the way the peer closing it would, with the reason logged.
    void closeConnection(const QString &reason) { abortConnection(reason); }

    void ping(qint32 timeoutMs);
    void unInit();

    // The issuer's clock now, from the published token; the start time of tasks.
    qint64 getServerTime() const;
    // A tracked package whose write began did not finish in time: the connection ends.
    void sendPackageTimeout(qint64 taskId);

    // Whether the send queue takes a package of the host's own now. Bytes of every kind count
    // against the connection's cap, so a host package built while there is no room would only
    // wait in memory.
    bool hasQueueRoom() const { return m_sendPath.room().hasRoom(); }
    // The task builds its package of about bytes once the queue has room: its start runs again
    // then. Its time-out (when above 0) runs from now. While what waits and what is queued are
    // over the cap together the peer is not read, since what the host sends may answer what it
    // reads. Main thread.
    void waitForQueueRoom(qint64 taskId, int timeoutMs, qint64 bytes);
    // Bytes waiting in the send queue, of every kind.
    qint64 queuedBytes() const { return m_sendPath.room().queuedBytes(); }

Q_SIGNALS:
    // The peer showed a token that was granted; emitted once.
    void peerAdmitted();

public Q_SLOTS:
    void onSendTaskData(qlonglong taskId);
    void onSendTaskDataFinish(qlonglong taskId);
    void onSuspend();
    void onPackageReady(std::shared_ptr<Nearfield::BasePackage> package);
    void onUpdateToken(Nearfield::TokenInfo info);
    void onUpdateTokenFail();
    void onConnectChannel();
    void onRecieveHostVersion(qint8 version);

private:
    void reportSocketState(int state, int error);
    // The send queue is over its cap, or it and the host tasks waiting for its room are: the
    // peer is not read meanwhile, and one that takes nothing for the watchdog interval is dropped.
    SendQueueRoom::Hooks queueRoomHooks();
    void onQueueRoom();
    // Ends the connection the way the peer closing it would.
    void abortConnection(const QString &reason);
    void stopWorkers();

    QString m_downloadPath;
    QString m_sessionId;
    qint32 m_timeoutMs = 0;
    bool m_isServer = false;
    qint8 m_hostVersion = 0;
    std::shared_ptr<ThreadPoolManager> m_threadPoolManager;
    std::shared_ptr<ClientSocket> m_socket;
    std::shared_ptr<SeedCreator> m_seedCreator;
    std::shared_ptr<NearfieldObserverCenter> m_observerCenter;
    ChannelReceivePath m_receivePath;
    // The block writer comes with receiving files; the block reader once the peer's version
    // is known.
    FileControllerPair m_files;
    std::shared_ptr<NearfieldConnectHandler> m_connectHandler;
    std::unique_ptr<ProtocolHandlerController> m_protocolHandlerController;
    std::shared_ptr<TaskManager> m_taskManager;
    // Ours alone, for the channel's whole life (the channel is deleted through the event loop);
    // its parts borrow it, as a QPointer when they keep it.
    std::unique_ptr<CommonSignalObject> m_signalObject;
    std::shared_ptr<FileInfoProcess> m_fileInfoProcess;
    ChannelAdmission m_admission;
    std::shared_ptr<NearfieldHandlerManager> m_handlerManager;
    std::shared_ptr<AuthCheckRateLimiter> m_checkLimiter;
    std::shared_ptr<DownloadBudget> m_downloadBudget;
    std::shared_ptr<TransferOwners> m_transferOwners;
    int m_watchdogIntervalMs = Deadlines::WatchdogMs;
    qint64 m_queueCapBytes = Sizes::SendQueueCapBytes;
    // The send controller, queue and worker, and the room tasks wait for; it lives as long as
    // the channel.
    ChannelSendPath m_sendPath;
    QElapsedTimer m_sinceLastPackage;
};

} // namespace Nearfield
