#pragma once

#include "nearfield/core/Device.h"

#include <QMap>
#include <QMultiMap>
#include <QObject>
#include <QSet>
#include <QString>

#include <memory>
#include <vector>

namespace Nearfield {

class ConnectStateTask;
class IConnectTarget;
class SocketReply;
class TryConnectTimeoutHandler;

// Runs the host's connection queries: every device of a query is pinged through its channel
// or has its ports tried in order, and the query calls back once, when every device has
// answered or its time limit has passed. Main thread only.
class ListenerConnectHelper : public QObject
{
    Q_OBJECT
public:
    explicit ListenerConnectHelper(std::weak_ptr<IConnectTarget> manager);
    ~ListenerConnectHelper() override;

    // The time limit is timeoutMs, or ports x timeoutMs for the device with the most ports.
    void tryConnectDevices(qint64 queryId, const std::vector<DeviceEx> &devices, qint32 timeoutMs,
                           ConnectHostCallback callback);
    // Pong received counts as reached, failed and unconnected as missed; other states are ignored.
    void onConnectStateChange(const SocketReply &reply);
    void updateState(const QString &address, quint16 port, bool reached);
    void updateCheckReady(qint64 queryId, const DeviceEx &device, quint16 port, bool reached);

    bool hasQuery(qint64 queryId) const { return m_queries.contains(queryId); }
    int attemptCount() const { return m_attempts.size(); }

    // The longest time limit a query can have; QTimer takes an int.
    static int queryTimeLimitMs(qint32 timeoutMs, const std::vector<qint64> &portCounts);

public Q_SLOTS:
    void onTryConnectDevicesTimeout(qint64 queryId);

private:
    struct DeviceEntry
    {
        Device device;
        qint32 verifyType = -1;
        quint16 port = 0;
    };
    struct Query
    {
        QSet<QString> answered;
        QMap<QString, DeviceEntry> devices;
        std::shared_ptr<TryConnectTimeoutHandler> timeoutHandler;
        ConnectHostCallback callback;
    };

    // Takes the query out with its attempts, then calls back; the callback may re-enter.
    void finishQuery(qint64 queryId);
    bool isFiled(const std::shared_ptr<ConnectStateTask> &attempt) const;
    void removeAttempt(const std::shared_ptr<ConnectStateTask> &attempt);

    std::weak_ptr<IConnectTarget> m_manager;
    QMap<qint64, Query> m_queries;
    QMultiMap<QString, std::shared_ptr<ConnectStateTask>> m_attempts;
};

} // namespace Nearfield
