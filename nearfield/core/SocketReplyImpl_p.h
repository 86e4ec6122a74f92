#pragma once

#include "nearfield/core/NearfieldEnums.h"

#include <QObject>
#include <QString>

namespace Nearfield {

// One connection state change, filled by the connection code and reported through the observer.
class SocketReplyImpl : public QObject
{
    Q_OBJECT
public:
    SocketReplyImpl() = default;
    ~SocketReplyImpl() override = default;

    QString getIp() const { return m_ip; }
    quint16 getPort() const { return m_port; }
    ConnectSocketState getConnectState() const { return m_connectState; }
    ConnectSocketError getErrorCode() const { return m_errorCode; }

    void setConnectState(ConnectSocketState state) { m_connectState = state; }
    void setErrorCode(ConnectSocketError errorCode) { m_errorCode = errorCode; }
    void setAddress(const QString &ip, quint16 port);

    // Back to the state of a new object; the pools call it before reuse.
    void reset();

private:
    QString m_ip;
    quint16 m_port = 0;
    ConnectSocketState m_connectState = SocketUnconnected;
    ConnectSocketError m_errorCode = SocketErrorUnset;
};

} // namespace Nearfield
