/*
 * Turns the library's reply objects and numeric codes into the text lines the host prints, without
 * printing anything itself. Each line builder reads a reply's fields, converts its enums to plain
 * integers, looks the number up in a name table or switch, and puts number and name together, so a
 * code without a name still shows its number. Addresses and the head of a file line come from
 * shared helpers, which keeps them alike across line kinds. The functions keep no state beyond
 * constant tables, so they can be called in any order.
 */
#include "HostOutput.h"

#include <nearfield/core/FileTransferReply.h>
#include <nearfield/core/MessageReply.h>
#include <nearfield/core/SocketReply.h>

namespace {

// The name goes in last, after the number has been placed, so nothing in it is searched for a
// further marker. named(5, "pong") gives "5 (pong)".
QString named(int code, const QString &name)
{
    return QStringLiteral("%1 (%2)").arg(code).arg(name);
}

QString address(const QString &ip, quint16 port)
{
    return ip.contains(QLatin1Char(':')) ? QStringLiteral("[%1]:%2").arg(ip).arg(port)
                                         : QStringLiteral("%1:%2").arg(ip).arg(port);
}

// Looks up a table that may have gaps: a null entry gives "unknown", as does a code below zero or
// past the end. The range tests must stay before names[code], since they keep the index inside the
// array. count is the number of entries, not bytes.
QString nameFrom(const char *const *names, int count, int code)
{
    return code >= 0 && code < count && names[code] ? QString::fromLatin1(names[code]) : QStringLiteral("unknown");
}

// The direction is not read from the reply, so the caller must pass it: "to" when this side sends,
// "from" when it receives. All three values are put in with one arg() call, so a percent sign in
// the owner id is not taken for a marker.
QString fileHead(const Nearfield::FileTransferReply &reply, bool sending)
{
    return QStringLiteral("file %1 %2 %3")
        .arg(reply.getOwnerId(), sending ? QStringLiteral("to") : QStringLiteral("from"),
             address(reply.getIp(), reply.getPort()));
}

// Decimal megabytes with one digit after the point: 2097152 bytes give "2.1", not "2.0".
QString megabytes(qint64 bytes)
{
    return QString::number(double(bytes) / 1e6, 'f', 1);
}

} // namespace

// The position in the table is the state number, so entries must keep their order and a new state
// goes at its own index: 5 is "pong" and 9 is "failed". Numbers outside 0 to 9 give "unknown".
QString socketStateName(int state)
{
    static const char *const names[] = {"unconnected", "host lookup", "connecting", "connected", "ping sent",
                                        "pong",        "bound",       "listening",  "closing",   "failed"};
    return state >= 0 && state < int(sizeof(names) / sizeof(names[0])) ? QString::fromLatin1(names[state])
                                                                        : QStringLiteral("unknown");
}

// As with the states, the index is the code, so a name inserted in the middle would shift all the
// later ones.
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
    // Minus one is Qt's own value for an unknown socket error, so it is a code that can be
    // expected here rather than a number out of range.
    if (error == -1)
        return QStringLiteral("unknown");
    return error >= 0 && error < int(sizeof(names) / sizeof(names[0])) ? QString::fromLatin1(names[error])
                                                                        : QStringLiteral("unknown");
}

// Minus one stands beside 0 to 4 here, so a switch is used instead of a table indexed by the code.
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

// The task id fills %1 first; the two-value arg() then fills %2 and %3 in a single pass.
QString messageLine(const Nearfield::MessageReply &reply)
{
    const int result = int(reply.getResult());
    return QStringLiteral("message %1 to %2 result %3")
        .arg(reply.getTaskId())
        .arg(address(reply.getIp(), reply.getPort()), named(result, messageResultName(result)));
}

// The peer's text and the address are filled in together, so a message that itself contains "%1"
// is printed as it came.
QString receivedLine(const Nearfield::MessageReply &reply)
{
    return QStringLiteral("received from %1: %2").arg(address(reply.getIp(), reply.getPort()), reply.getEventData());
}

// Index and status number are the same, from 0 "recovery started" to 15 "cancel requested". Minus
// one is answered apart as "unset", which keeps a status not yet given distinct from an unfamiliar
// number.
QString fileStatusName(int status)
{
    static const char *const names[] = {"recovery started", "digest running", "request built", "request sent",
                                        "recovery request sent", "pause sent",   "resume sent",   "progress",
                                        "finished",         "cancel sent",    "failed",        "transferring",
                                        "pause requested",  "resume requested", "continue request built",
                                        "cancel requested"};
    if (status == -1)
        return QStringLiteral("unset");
    return nameFrom(names, int(sizeof(names) / sizeof(names[0])), status);
}

// The null entries hold the places of numbers that have no name here, so that later names stay at
// their own index: 4 is "cancelled", 5 is a gap and reads "unknown", 6 is "no channel". Removing a
// null would misname every result after it.
QString fileResultName(int result)
{
    static const char *const names[] = {"success",
                                        "not sent or timed out",
                                        "resume file not decryptable",
                                        "resume file not parseable",
                                        "cancelled",
                                        nullptr,
                                        "no channel",
                                        nullptr,
                                        "file missing or not creatable",
                                        nullptr,
                                        "block write failed",
                                        "seek failed",
                                        "block outside the file or nothing to recover",
                                        "peer's file information unreadable",
                                        nullptr,
                                        "digest or file mismatch",
                                        nullptr,
                                        nullptr,
                                        "component missing",
                                        "resume file unreadable",
                                        nullptr,
                                        "cancelled by the peer",
                                        "unknown answer or no digest",
                                        "continue refused by the peer",
                                        "task quit",
                                        nullptr,
                                        "short read"};
    if (result == -1)
        return QStringLiteral("unset");
    return nameFrom(names, int(sizeof(names) / sizeof(names[0])), result);
}

// The same status number can mean different things on the two sides, so the direction affects the
// status name as well as the "to" or "from" in the head.
QString fileLine(const Nearfield::FileTransferReply &reply, bool sending)
{
    const int status = int(reply.getTransferFileStatus());
    const int result = int(reply.getFileResult());
    // The receiver's 3 is the download it accepted.
    const QString statusName = !sending && status == Nearfield::FileRequestSent ? QStringLiteral("accepted")
                                                                                : fileStatusName(status);
    QString line = QStringLiteral("%1 status %2 result %3")
                       .arg(fileHead(reply, sending), named(status, statusName),
                            named(result, fileResultName(result)));
    // The path is added only for the receiver's finished status; a sender already knows which file
    // it sent.
    if (!sending && status == Nearfield::FileFinished)
        line += QStringLiteral(" saved ") + reply.getFilePath();
    return line;
}

// The percentage is cut, not rounded, so 999 of 1000 bytes still read 99%. 2097152 of 5242880
// bytes give 40. An empty file counts as 100%, which also avoids dividing by zero.
QString fileProgressLine(const Nearfield::FileTransferReply &reply, bool sending)
{
    const qint64 size = reply.getFileSize();
    const qint64 done = reply.getCurrentOffet();
    const qint64 percent = size > 0 ? done * 100 / size : 100;
    // The percent sign after %2 is followed by a space, not a digit, so arg() leaves it in the
    // text as a plain character.
    return QStringLiteral("%1 progress %2% (%3 of %4 bytes)").arg(fileHead(reply, sending)).arg(percent).arg(done).arg(size);
}

// Returns the bar without a carriage return or newline; placing it on the terminal is up to the
// caller. The percentage is held within 0 to 100, because filled and width - filled become string
// lengths and must not be negative. At 40% the bar has 40 * 20 / 100 = 8 hashes and 12 dashes.
QString progressBar(qint64 done, qint64 total, double bytesPerSecond)
{
    constexpr int width = 20;
    const qint64 percent = total > 0 ? qBound<qint64>(0, done * 100 / total, 100) : 100;
    const int filled = int(percent * width / 100);
    // The dashes remain when no time can be worked out: the speed is zero or negative, or done has
    // passed total.
    QString left = QStringLiteral("--:--");
    if (bytesPerSecond > 0 && done <= total) {
        const qint64 seconds = qint64(double(total - done) / bytesPerSecond);
        // Seconds are padded to two digits and minutes are not carried into hours. With 3000000
        // bytes left at 1000000 bytes a second this gives "0:03"; 3700 seconds give "61:40".
        left = QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
    }
    // The percentage is padded to three characters so that the text after it does not shift
    // between 9%, 40% and 100%.
    return QStringLiteral("[%1%2] %3% %4/%5 MB %6 MB/s %7 left")
        .arg(QString(filled, QLatin1Char('#')), QString(width - filled, QLatin1Char('-')))
        .arg(percent, 3)
        .arg(megabytes(done), megabytes(total))
        .arg(bytesPerSecond / 1e6, 0, 'f', 1)
        .arg(left);
}
