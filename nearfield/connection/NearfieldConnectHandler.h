#pragma once

#include "nearfield/core/NearfieldEnums.h"

#include <QObject>
#include <QPointer>

#include <memory>

namespace Nearfield {

class ClientSocket;
class CommonSignalObject;
class IPackageChannel;
class KTimerHandler;
class NearfieldObserverCenter;
class SocketReplyImpl;

// Watches the connection of one channel: starts a client's connection under a time-out,
// reports every connection state as a socket reply, sends pings, takes pongs and passes the
// peer's version on. Main thread only.
class NearfieldConnectHandler : public QObject
{
    Q_OBJECT
public:
    NearfieldConnectHandler(std::weak_ptr<IPackageChannel> channel,
                            std::shared_ptr<NearfieldObserverCenter> observerCenter);
    ~NearfieldConnectHandler() override;

    // The form to hold it in: a report of ours can make the channel let go of us, and the
    // code that made the report must still return into a live object.
    static std::shared_ptr<NearfieldConnectHandler> create(std::weak_ptr<IPackageChannel> channel,
                                                           std::shared_ptr<NearfieldObserverCenter> observerCenter);

    // A client connects here and arms the connect time-out; a server is connected at once.
    void init(const std::shared_ptr<ClientSocket> &socket, CommonSignalObject *signalObject, qint32 timeoutMs,
              bool isServer);
    void handleConnected();
    bool isConnected() const { return m_connected; }
    bool isPinging() const { return m_pinging; }
    // At most one ping is outstanding; the pong or the time-out ends it.
    void sendPingMessage(qint32 timeoutMs);
    // Replaces the current connect or ping time-out; below 1 ms nothing is armed.
    void startTimeoutHandler(qint32 ms, bool isPing);
    // The armed time-out's interval (0: none armed) and whether it guards a ping, so a test
    // sees which timer runs without waiting for it.
    qint32 armedTimeoutMs() const { return m_timer ? m_armedMs : 0; }
    bool armedForPing() const { return m_timer && m_armedForPing; }
    void onTimeOut(bool isPing);
    std::shared_ptr<SocketReplyImpl> makeSocketReply(ConnectSocketState state, ConnectSocketError error) const;
    void notifySocketReply(ConnectSocketState state, ConnectSocketError error);
    // What the connection's end is reported as, whichever side closes it (a refused token).
    void setEndReason(ConnectSocketError error) { m_endReason = error; }
    void unInit();

Q_SIGNALS:
    void connectChanel();
    void receiveHostVersion(qlonglong version);

public Q_SLOTS:
    void onSocketConnect();
    void onSocketDisConnect();
    void onSocketStateChange(Nearfield::ConnectSocketState state);
    void onSocketError(Nearfield::ConnectSocketError error);
    void onReceivePong(qlonglong taskId, qint8 version);
    void onReceivePing(qint8 version);

private:
    void releaseTimer();

    std::shared_ptr<NearfieldObserverCenter> m_observerCenter;
    std::shared_ptr<ClientSocket> m_socket;
    std::weak_ptr<IPackageChannel> m_channel;
    std::shared_ptr<KTimerHandler> m_timer;
    qint32 m_armedMs = 0;
    bool m_armedForPing = false;
    bool m_pinging = false;
    bool m_connected = false;
    ConnectSocketError m_endReason = SocketNoError;
    QPointer<CommonSignalObject> m_signalObject;
};

} // namespace Nearfield
