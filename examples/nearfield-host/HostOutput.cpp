#include "HostOutput.h"

#include <nearfield/core/MessageReply.h>
#include <nearfield/core/SocketReply.h>

namespace {

QString named(int code, const QString &name)
{
    return QStringLiteral("%1 (%2)").arg(code).arg(name);
}

QString address(const QString &ip, quint16 port)
{
    return ip.contains(QLatin1Char(':')) ? QStringLiteral("[%1]:%2").arg(ip).arg(port)
                                         : QStringLiteral("%1:%2").arg(ip).arg(port);
}

} // namespace

QString socketStateName(int state)
{
    static const char *const names[] = {"unconnected", "host lookup", "connecting", "connected", "ping sent",
                                        "pong",        "bound",       "listening",  "closing",   "failed"};
    return state >= 0 && state < int(sizeof(names) / sizeof(names[0])) ? QString::fromLatin1(names[state])
                                                                        : QStringLiteral("unknown");
}

QString socketErrorName(int error)
{
    // 1 to 23 are the socket layer's errors raised by one; 24 is the library's own.
    static const char *const names[] = {"none",
                                        "connection refused",
                                        "remote closed",
                                        "host not found",
                                        "access denied",
                                        "out of resources",
                                        "timed out",
                                        "datagram too large",
                                        "network error",
                                        "address in use",
                                        "address not available",
                                        "unsupported operation",
                                        "unfinished operation",
                                        "proxy authentication required",
                                        "TLS handshake failed",
                                        "proxy refused",
                                        "proxy closed",
                                        "proxy timed out",
                                        "proxy not found",
                                        "proxy protocol error",
                                        "operation error",
                                        "TLS internal error",
                                        "TLS invalid data",
                                        "temporary error",
                                        "token refused"};
    if (error == -1)
        return QStringLiteral("unknown");
    return error >= 0 && error < int(sizeof(names) / sizeof(names[0])) ? QString::fromLatin1(names[error])
                                                                        : QStringLiteral("unknown");
}

QString messageResultName(int result)
{
    switch (result) {
    case -1:
        return QStringLiteral("no message");
    case 0:
        return QStringLiteral("written");
    case 1:
        return QStringLiteral("received");
    case 2:
        return QStringLiteral("acknowledged");
    case 3:
        return QStringLiteral("no channel");
    case 4:
        return QStringLiteral("not written or timed out");
    default:
        return QStringLiteral("unknown");
    }
}

QString socketLine(const Nearfield::SocketReply &reply)
{
    const int state = int(reply.getConnectState());
    const int error = int(reply.getErrorCode());
    QString line = QStringLiteral("socket %1 state %2")
                       .arg(address(reply.getIp(), reply.getPort()), named(state, socketStateName(state)));
    if (error != 0)
        line += QStringLiteral(" error ") + named(error, socketErrorName(error));
    return line;
}

QString messageLine(const Nearfield::MessageReply &reply)
{
    const int result = int(reply.getResult());
    return QStringLiteral("message %1 to %2 result %3")
        .arg(reply.getTaskId())
        .arg(address(reply.getIp(), reply.getPort()), named(result, messageResultName(result)));
}

QString receivedLine(const Nearfield::MessageReply &reply)
{
    return QStringLiteral("received from %1: %2").arg(address(reply.getIp(), reply.getPort()), reply.getEventData());
}
