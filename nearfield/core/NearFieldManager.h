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

class NearFieldManagerAccess;

// The library's entry point. Construct one on the thread that runs the Qt event loop (the main
// thread below), call init there, and drive it from that loop; every state change comes back as
// one of the five signals, emitted on the main thread. Codes are those of NearfieldEnums.h.
class NEARFIELD_EXPORT NearFieldManager : public QObject
{
    Q_OBJECT
public:
    NearFieldManager();
    ~NearFieldManager() override;

    // Starts the library with its settings (the README's table); main thread. True; a second
    // call does nothing. A feature whose settings are missing is off; a malformed ResumeFileKey
    // is logged here once and turns resume files off. missingKeys stays untouched: no key is
    // required.
    bool init(const QMap<QString, QVariant> &settings, QStringList *missingKeys = nullptr);
    // Closes every connection and service and joins the library's workers (at most 2 s each);
    // main thread, before the manager is destroyed. No signal comes after it returns.
    void unInit();

    // The library's interface version (4); any thread.
    qint64 getVersion() const;
    // Where hosts register their delegates (token checks, save paths); main thread.
    NearfieldHandlerManager *getHandlerManager();
    // Discovery of other devices; its calls return at once, see DiscoverController.
    Discover::DiscoverController *getDiscoverController();

    // Listening; main thread only. startService answers the port now listening (port 0 lets the
    // system choose), 0 when it cannot listen. Accepted connections report on
    // socketConnectStateChange (3 connected, 9 failed with its error: 2 the peer closed, 24 its
    // token refused).
    quint16 startService(quint16 port);
    void stopService(quint16 port);
    void stopAllService();
    bool isServiceRunning(quint16 port);
    // This machine's address that the library announces and is reached at; main thread.
    QString getUsingIp();

    // Connecting; any thread. Answers a query id at once (0 when not initialised); the
    // callback runs once on the main thread with every device and the port it was reached
    // through (0: not reached) when each device answered the ping or timed out (timeoutMs).
    // States come on socketConnectStateChange: 3 connected, 4 ping sent, 5 pong (reachable),
    // 9 failed with its error (1 refused, 6 timed out, 24 token refused by the peer).
    // connectToHostEx adds how the peer admits us: verify type 1 token service, 3 local token.
    qint64 connectToHost(const std::vector<Device> &devices, qint32 timeoutMs, const ConnectHostCallback &callback);
    qint64 connectToHostEx(const std::vector<DeviceEx> &devices, qint32 timeoutMs, const ConnectHostCallback &callback);
    // Whether a connection to the device is up, and through which ports; main thread.
    bool isDeviceConnect(const Device &device, bool allPorts, QSet<quint16> *ports);
    // The session (for the token service), user id (names the default download directory) and
    // extra information for connections made from now on; main thread.
    void setZefInfo(const QString &sessionId, const QString &userId, const QString &extraInfo);

    // Sending over the devices' connections (connect first); any thread. Each answers the task
    // id at once, 0 when not initialised or the device list is empty; every reply carries it,
    // and none comes before the call returned. sendData answers on sendMessageStateChange: 0
    // written, 2 acknowledged by the peer; 3 no connection to the device (port 0), 4 not
    // written or not acknowledged in time. The peer gets reciveMessageStateChange (1).
    qint64 sendData(const MessageData &data, const std::vector<Device> &devices);
    // sendFile answers on sendFileStateChange with the file's owner id (drawn for a new send,
    // in its first report): status 1 digest, 2 request built, 3 request sent, 11 transferring,
    // 7 progress, then 8 finished or 10 failed with a result (6 no connection, 8 missing
    // source or refused by the receiver, 1 not answered in time, 24 connection ended ...).
    // The receiver reports on reciveFileStateChange (3 accepted with its path, 7, 8 or 10).
    qint64 sendFile(const FileData &data, const std::vector<Device> &devices);
    // Where connections made from now on put downloads, and their resume files in PATH/config;
    // any thread (takes effect on the main thread).
    void setDownloadPath(const QString &path);

    // Operations on a file transfer by its owner id (the data's record names it), from either
    // side; any thread. Outcomes arrive on the transfer's side's file signal: 12 pause, 13
    // resume, 15 cancel requested; 5, 6, 9 sent; 11 when the peer answered, with its result
    // (0, or why it refused); the sent state again with result 1 when it was not written or not
    // answered within 30 s. A cancel ends the file (10 with 4 here, 21 on the peer). An owner id
    // no connection knows gets no reply; a cancel of it removes its resume files.
    void pauseTaskByOwnerId(const FileData &data);
    void resumeTaskByOwnerId(const FileData &data);
    void cancelTaskByOwnerId(const FileData &data);
    // Takes up a transfer with the device again (connect first), after a dropped connection or
    // a restart, from a live transfer or the resume files; any thread. True when the work was
    // posted; its outcome comes as file replies: 0 recovery started, 14, 4, 11, progress, 8; or
    // 10 with 6 (no connection), 12 (nothing to recover here), 23 (the peer refused).
    bool recoverTaskByOwnerId(const FileData &data, const Device &device);

Q_SIGNALS:
    // All on the main thread; a slot may call unInit.
    void socketConnectStateChange(const Nearfield::SocketReply &reply);
    void sendMessageStateChange(const Nearfield::MessageReply &reply);
    void sendFileStateChange(const Nearfield::FileTransferReply &reply);
    void reciveMessageStateChange(const Nearfield::MessageReply &reply);
    void reciveFileStateChange(const Nearfield::FileTransferReply &reply);

private:
    friend class NearFieldManagerAccess;

    std::shared_ptr<NearfieldManagerImpl> m_impl;
};

} // namespace Nearfield
