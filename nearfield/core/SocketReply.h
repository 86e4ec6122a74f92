#pragma once

#include <nearfield/nearfield_export.h>
#include <nearfield/core/NearfieldEnums.h>

#include <QMetaType>
#include <QString>

#include <memory>

namespace Nearfield {

class SocketReplyImpl;
class NearfieldObserverCenter;

// A connection state change (socketConnectStateChange), delivered on the main thread. Copies
// share one implementation; a default reply has none and reads as a failed connection (state
// 9, error -1).
class NEARFIELD_EXPORT SocketReply
{
public:
    SocketReply();
    SocketReply(const SocketReply &other);
    SocketReply &operator=(const SocketReply &other);
    ~SocketReply();

    // The peer's address and port (for an accepted connection, the peer's own port).
    QString getIp() const;
    quint16 getPort() const;
    // 3 connected, 4 ping sent, 5 pong (reachable), 0 disconnected, 9 failed or ended.
    ConnectSocketState getConnectState() const;
    // With state 9: 1 refused, 2 closed by the peer, 6 timed out, 24 token refused; 0 otherwise.
    ConnectSocketError getErrorCode() const;

protected:
    void setImpl(const std::shared_ptr<SocketReplyImpl> &impl);

private:
    friend class NearfieldObserverCenter;
    std::shared_ptr<SocketReplyImpl> m_impl;
};

} // namespace Nearfield

Q_DECLARE_METATYPE(Nearfield::SocketReply)
