#pragma once

#include <nearfield/nearfield_export.h>
#include <nearfield/core/NearfieldEnums.h>

#include <QMetaType>
#include <QString>

#include <memory>

namespace Nearfield {

class SocketReplyImpl;
class NearfieldObserverCenter;

// A connection state change. Copies share one implementation; a default reply has none and
// reads as a failed connection (state 9, error -1).
class NEARFIELD_EXPORT SocketReply
{
public:
    SocketReply();
    SocketReply(const SocketReply &other);
    SocketReply &operator=(const SocketReply &other);
    ~SocketReply();

    QString getIp() const;
    quint16 getPort() const;
    ConnectSocketState getConnectState() const;
    ConnectSocketError getErrorCode() const;

protected:
    void setImpl(const std::shared_ptr<SocketReplyImpl> &impl);

private:
    friend class NearfieldObserverCenter;
    std::shared_ptr<SocketReplyImpl> m_impl;
};

} // namespace Nearfield

Q_DECLARE_METATYPE(Nearfield::SocketReply)
