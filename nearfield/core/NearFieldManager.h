#pragma once

#include <nearfield/nearfield_export.h>

#include <nearfield/core/Device.h>
#include <nearfield/core/FileData.h>
#include <nearfield/core/FileTransferReply.h>
#include <nearfield/core/MessageData.h>
#include <nearfield/core/MessageReply.h>
#include <nearfield/core/SocketReply.h>

#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>

namespace Discover {
class DiscoverController;
}

namespace Nearfield {

class NearfieldManagerImpl;
class NearfieldHandlerManager;
class NearFieldManager;

namespace testing {
// Reaches the implementation from tests (own id seeds, internal state); not for hosts.
std::shared_ptr<NearfieldManagerImpl> managerImpl(NearFieldManager &manager);
}

// The library's entry point. Construct one on the thread that runs the Qt event loop, call
// init there, and drive it from that loop; every state change comes back as a signal.
class NEARFIELD_EXPORT NearFieldManager : public QObject
{
    Q_OBJECT
public:
    NearFieldManager();
    ~NearFieldManager() override;

    bool init(const QMap<QString, QVariant> &settings, QStringList *missingKeys = nullptr);
    void unInit();

    qint64 getVersion() const;
    NearfieldHandlerManager *getHandlerManager();
    Discover::DiscoverController *getDiscoverController();

    // Listening; main thread only. startService answers the port now listening, 0 on failure.
    quint16 startService(quint16 port);
    void stopService(quint16 port);
    void stopAllService();
    bool isServiceRunning(quint16 port);
    QString getUsingIp();

    // Connecting: answers a query id at once (0 when refused); the callback runs on the main
    // thread with the (device, port) pairs that were reached.
    qint64 connectToHost(const std::vector<Device> &devices, qint32 timeoutMs, const ConnectHostCallback &callback);
    qint64 connectToHostEx(const std::vector<DeviceEx> &devices, qint32 timeoutMs, const ConnectHostCallback &callback);
    bool isDeviceConnect(const Device &device, bool allPorts, QSet<quint16> *ports);
    void setZefInfo(const QString &sessionId, const QString &userId, const QString &extraInfo);

    // Sending: answers the task id at once (0 when refused); replies carry it.
    qint64 sendData(const MessageData &data, const std::vector<Device> &devices);
    qint64 sendFile(const FileData &data, const std::vector<Device> &devices);
    // Where channels made from now on put downloads and their resume files.
    void setDownloadPath(const QString &path);

    // Operations on a file transfer by its owner id (the data's record names it); outcomes
    // arrive as file replies.
    void pauseTaskByOwnerId(const FileData &data);
    void resumeTaskByOwnerId(const FileData &data);
    void cancelTaskByOwnerId(const FileData &data);
    // Takes up a transfer with the device again, after a dropped connection or a restart: true
    // when the work was posted.
    bool recoverTaskByOwnerId(const FileData &data, const Device &device);

Q_SIGNALS:
    void socketConnectStateChange(const Nearfield::SocketReply &reply);
    void sendMessageStateChange(const Nearfield::MessageReply &reply);
    void sendFileStateChange(const Nearfield::FileTransferReply &reply);
    void reciveMessageStateChange(const Nearfield::MessageReply &reply);
    void reciveFileStateChange(const Nearfield::FileTransferReply &reply);

private:
    friend std::shared_ptr<NearfieldManagerImpl> testing::managerImpl(NearFieldManager &manager);

    std::shared_ptr<NearfieldManagerImpl> m_impl;
};

} // namespace Nearfield
