#pragma once

#include "nearfield/connection/IConnectTarget.h"
#include "nearfield/core/AdaptType_p.h"
#include "nearfield/core/Device.h"
#include "nearfield/core/NearFileInfo.h"
#include "nearfield/core/NearfieldEnums.h"
#include "nearfield/core/ThreadTask_p.h"
#include "nearfield/core/TransferSizes_p.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QTimer>
#include <QSet>
#include <QObject>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

namespace Discover {
class DiscoverController;
}

namespace Nearfield {

class AuthCheckRateLimiter;
class CommonBodyHandlers;
class CommonSignalObject;
class NearfieldObserverCenter;
class SeedCreator;
class ThreadPoolManager;
class SocketServerService;
class NearfieldHandlerManager;
class FileInfoProcess;
class ConnectChannel;
struct ChannelServices;
class ClientSocket;
class ListenerConnectHelper;
class MessageDataImpl;
class FileDataImpl;
class SocketReply;
class TaskOperate;
class DownloadBudget;
class TransferOwners;
class AdmissionQueue;

class NearfieldManagerImpl : public QObject,
                             public IConnectTarget,
                             public std::enable_shared_from_this<NearfieldManagerImpl>
{
    Q_OBJECT
public:
    NearfieldManagerImpl();
    ~NearfieldManagerImpl() override;

    void init(const QMap<QString, QVariant> &settings);
    void unInit();
    bool isInited() const { return m_inited; }
    // True once unInit ran: work that would start now could never report.
    bool isShutDown() const { return m_shutDown; }

    void disconnectAllSignal();
    // Runs the task now on the main thread, otherwise posts it there.
    void runInMainThread(const ThreadTask &task);

    std::shared_ptr<NearfieldObserverCenter> getObserverCenter() const { return m_observerCenter; }
    std::shared_ptr<SeedCreator> getSeedCreator() const { return m_seedCreator; }
    std::shared_ptr<ThreadPoolManager> getThreadPoolManager() const { return m_threadPoolManager; }
    std::shared_ptr<NearfieldHandlerManager> getHandlerManager() const { return m_handlerManager; }
    std::shared_ptr<FileInfoProcess> getFileInfoProcess() const { return m_fileInfoProcess; }
    std::shared_ptr<Discover::DiscoverController> getDiscoverController() const { return m_discoverController; }
    QMap<QString, QVariant> initParams() const { return m_initParams; }
    // What every channel this manager makes takes from it.
    ChannelServices channelServices() const;

    quint16 startServer(quint16 port);
    void stopServer(quint16 port);
    void stopAllService();
    bool isServerRunning(quint16 port) const;
    QString getUsingIp() const;

    // Connections
    qint64 tryConnectDevices(const std::vector<DeviceEx> &devices, qint32 timeoutMs, const ConnectHostCallback &callback);
    bool connectToHost(const QString &address, quint16 port, qint32 verifyType, qint32 timeoutMs) override;
    bool hasChannel(const Device &device, bool matchByAddress) override;
    bool pingChannel(const Device &device, qint32 timeoutMs) override;
    std::shared_ptr<ConnectChannel> findChannel(const Device &device, bool matchByAddress) const;
    std::shared_ptr<ConnectChannel> createConnectChannel(const std::shared_ptr<ClientSocket> &socket);
    bool isDeviceConnect(const Device &device, bool allPorts, QSet<quint16> *ports) const;
    void setZefInfo(const QString &sessionId, const QString &userId, const QString &extraInfo);
    void closeChannels();
    int channelCount() const { return m_channelMap.size(); }

    // What peers may hold of this host. Accepted connections beyond a bound are refused with a
    // log line; the bounds are generous for a LAN. Their defaults, and why, are in
    // TransferSizes_p.h beside the numbers they depend on.
    struct Limits
    {
        // Accepted connections that have not shown a token yet.
        int maxUnadmittedPerAddress = Counts::UnadmittedPerAddress;
        int maxUnadmittedTotal = Counts::UnadmittedTotal;
        // Accepted connections in all, admitted or not: each holds a receive buffer and its share
        // of the workers.
        int maxAdmittedPerAddress = Counts::AdmittedPerAddress;
        int maxAdmittedTotal = Counts::AdmittedTotal;
        // Token service checks a source address may cause per window.
        int maxChecksPerAddress = Counts::TokenChecksPerAddress;
        int checkWindowMs = Deadlines::TokenCheckWindowMs;
        // An accepted connection not admitted by then, a partial frame not whole by then and a
        // send queue over its cap for this long each end the connection.
        int watchdogIntervalMs = Deadlines::WatchdogMs;
        qint64 queueCapBytes = Sizes::SendQueueCapBytes;
        // A pause, resume or cancel whose request was written and that the peer has not
        // answered by then ends; a peer that has no such file never answers.
        int operateAnswerTimeoutMs = Deadlines::OperateAnswerMs;
        // A continue request (of a download, or of a recovering send) that the peer has not
        // answered by then ends; the partial file and the records stay for another try.
        int continueAnswerTimeoutMs = Deadlines::ContinueAnswerMs;
        // Downloads registered at once on all connections, each with an open file, and the
        // share of them one peer address may hold; the rest stay for other peers.
        int maxOpenDownloads = Counts::OpenDownloadsTotal;
        int maxOpenDownloadsPerAddress = Counts::OpenDownloadsPerAddress;
        // Accepted connections over the unadmitted bounds wait, unread and with their admission
        // deadline running, for a place of their address; past these bounds they are closed.
        int maxWaitingPerAddress = Counts::WaitingPerAddress;
        int maxWaitingTotal = Counts::WaitingTotal;
        // An admitted connection that sends no package (pings count) for this long is closed.
        // The library pings only when a connection is made or the host connects again.
        int idleDeadlineMs = Deadlines::IdleConnectionMs;
        // With every accepted place taken, a connection from an address holding at least two
        // fewer than the busiest closes that address's connection silent longest, once it has
        // been silent this long; otherwise it is refused.
        int minIdleForEvictionMs = Deadlines::MinIdleForEvictionMs;
        // Downloads a peer address let go before any block reached them (a resume record and
        // an empty file each, kept for a continue); past it its next request is refused. They
        // expire after the lifetime, and at the next start.
        int maxUnwrittenDownloadsPerPeer = Counts::UnwrittenDownloadsPerPeer;
        qint64 unwrittenDownloadLifetimeMs = Deadlines::UnwrittenDownloadLifetimeMs;
    };
    // Before peers connect: the check allowance starts afresh.
    void setLimits(const Limits &limits);
    std::shared_ptr<TransferOwners> getTransferOwners() const { return m_transferOwners; }

    // Sending
    qint64 sendData(const std::shared_ptr<MessageDataImpl> &data, const std::vector<Device> &devices);
    void sendMessageFailNotify(const std::shared_ptr<ConnectChannel> &channel, const std::shared_ptr<MessageDataImpl> &data,
                               qint64 taskId, const Device &device);
    qint64 sendFile(const std::shared_ptr<FileDataImpl> &data, const std::vector<Device> &devices);
    void sendFileFailNotify(const std::shared_ptr<ConnectChannel> &channel, const std::shared_ptr<FileDataImpl> &data,
                            qint64 taskId, const Device &device, TransferFileResult result,
                            const std::optional<NearFileInfo> &info = std::nullopt);
    // A file reply with the state to the host, as the data's side (the record info, else the
    // data's); the device's address when there is no channel.
    void notifyFileState(const std::shared_ptr<ConnectChannel> &channel, const std::shared_ptr<FileDataImpl> &data,
                         qint64 taskId, const Device &device, TransferFileStatus status, TransferFileResult result,
                         const std::optional<NearFileInfo> &info = std::nullopt);
    void setDownloadPath(const QString &path);
    // The path set by setDownloadPath, otherwise the user's default.
    QString getDefaultDownloadDir() const;
    QString getConfigDir() const;

    // Operations by owner id
    void pauseTaskByOwnerId(const std::shared_ptr<FileDataImpl> &data);
    void resumeTaskByOwnerId(const std::shared_ptr<FileDataImpl> &data);
    void cancelTaskByOwnerId(const std::shared_ptr<FileDataImpl> &data);
    // Main thread: the channel that knows the owner id gets the operation. An owner id that two
    // connections know is refused (reported with result 1): a peer may have named another's.
    bool operateTaskByOwnerId(const std::shared_ptr<FileDataImpl> &data, AdaptType operation);
    // Main thread: deletes the resume file of a transfer no channel knows (and a receiving
    // side's partial file); nothing when two connections know the owner id.
    void cancelCachedTask(const QString &ownerId);
    // Main thread: the connections that carry a transfer of the owner id.
    QList<std::shared_ptr<ConnectChannel>> channelsKnowing(const QString &ownerId) const;

    // Recovery
    bool recoverTaskByOwnerId(const std::shared_ptr<FileDataImpl> &data, const Device &device);
    // Main thread: resumes a transfer the channel still knows.
    bool recoverOnChannel(const std::shared_ptr<FileDataImpl> &data, const std::shared_ptr<ConnectChannel> &channel);
    // Main thread: starts a recovering sender ("send") or a continuing receiver ("receive")
    // from the owner id's resume file, when there is one.
    bool recoverFromConfigFile(const std::shared_ptr<ConnectChannel> &channel, const std::shared_ptr<FileDataImpl> &data,
                               qint64 taskId, const QString &direction, bool isSender);

    // What an operation or slot needs before it runs. NeedRunning: init ran and unInit did not
    // (no id is handed out for work that could never report).
    enum Need { NeedInit = 0x1, NeedRunning = 0x3, NeedMainThread = 0x4 };
    // The guard every public operation and slot starts with: false, with "didn't init yet" or
    // "must run in main thread" logged under the caller's name, when a need is unmet.
    bool meets(const char *function, int needs) const;
    bool canStartWork(const char *function) const { return meets(function, NeedRunning); }

public Q_SLOTS:
    void onPostTask(std::weak_ptr<QObject> target, ThreadTask task);
    void onNewClientConnect(std::shared_ptr<Nearfield::ClientSocket> client);
    void onChannelConnectStateChange(Nearfield::SocketReply reply);

private:
    using OwnerIdMissing = std::function<void(NearfieldManagerImpl *impl, const QString &ownerId)>;
    // The checks that start pause, resume and cancel; the operation posted to the main thread,
    // missing called there when no channel knows the owner id. False when refused.
    bool postOperate(const char *function, const std::shared_ptr<FileDataImpl> &data, AdaptType operation,
                     const OwnerIdMissing &missing);
    // The checks and log that start sendData and sendFile; the new task id, 0 when refused.
    qint64 drawSendId(const char *function, bool hasData, size_t deviceCount) const;
    // Runs task on the main thread's event loop, never before the caller returns.
    void postAfterReturn(const ThreadTask &task);
    using FailOnDevice = std::function<void(const std::shared_ptr<ConnectChannel> &channel, const Device &device)>;
    using AddOnChannel = std::function<void(const std::shared_ptr<ConnectChannel> &channel)>;
    // Each device's connected channel to add; a device without one fails.
    void forEachDeviceChannel(const std::vector<Device> &devices, const FailOnDevice &fail, const AddOnChannel &add) const;
    // A fresh TransferOwners with the limits, that asks this manager's connections.
    void makeTransferOwners();
    // At the start, with no connection open: the downloads no block reached go.
    void sweepUnwrittenDownloads();
    // Accepted connections by address (keyed by normalisedAddress), admitted or not.
    struct PlaceCounts
    {
        QHash<QString, int> all;
        QHash<QString, int> unadmitted;
        int allTotal = 0;
        int unadmittedTotal = 0;
    };
    PlaceCounts placeCounts() const;
    // Whether a connection from the address may be taken in now.
    bool hasPlace(const PlaceCounts &counts, const QString &addressKey) const;
    bool hasUnadmittedPlace(const PlaceCounts &counts, const QString &addressKey) const;
    // All accepted places are taken: closes the longest silent connection of the busiest
    // address when that is not this one and has been silent long enough. True when it did.
    bool evictForAddress(const QString &addressKey);
    // Makes the channel of an accepted connection; admissionLeftMs as in ChannelServices.
    void startAcceptedChannel(const std::shared_ptr<ClientSocket> &client, int admissionLeftMs);
    // Gives the places that have come free to waiting connections, in the order they came.
    void serveWaiting();
    // Closes admitted accepted connections silent for longer than the idle deadline.
    void closeIdleChannels();
    void restartIdleSweep();

    bool m_inited = false;
    bool m_shutDown = false;
    std::shared_ptr<NearfieldObserverCenter> m_observerCenter;
    std::unique_ptr<CommonSignalObject> m_signalObject;
    std::shared_ptr<SeedCreator> m_seedCreator;
    std::shared_ptr<ThreadPoolManager> m_threadPoolManager;
    std::unique_ptr<SocketServerService> m_socketServerService;
    // Digests and resume-file reads of every channel, on a worker of its own.
    std::shared_ptr<FileInfoProcess> m_fileInfoProcess;
    QMap<QString, std::shared_ptr<ConnectChannel>> m_channelMap;
    QMap<QString, QVariant> m_initParams;
    QString m_userId = QStringLiteral("0");
    QString m_zefSid;
    QString m_extraInfo;
    QString m_downloadPath;
    std::shared_ptr<NearfieldHandlerManager> m_handlerManager;
    std::shared_ptr<Discover::DiscoverController> m_discoverController;
    std::unique_ptr<ListenerConnectHelper> m_listenerConnectHelper;
    Limits m_limits;
    std::shared_ptr<AuthCheckRateLimiter> m_checkLimiter;
    std::shared_ptr<DownloadBudget> m_downloadBudget;
    std::shared_ptr<TransferOwners> m_transferOwners;
    // What every channel does with a peer's messages, files and file operations.
    std::shared_ptr<const CommonBodyHandlers> m_commonBodyHandlers;
    std::unique_ptr<AdmissionQueue> m_admissionQueue;
    QTimer m_idleSweep;
};

} // namespace Nearfield
