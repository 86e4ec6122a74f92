#include "HostOutput.h"

#include <nearfield/core/FileTransferReply.h>
#include <nearfield/core/MessageReply.h>
#include <nearfield/core/SocketReply.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>

#include <algorithm>

namespace {

bool s_flushedByLoop = false;

} // namespace

QTextStream &out()
{
    static QTextStream stream(stdout);
    if (!s_flushedByLoop && QCoreApplication::instance()) {
        if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance(QCoreApplication::instance()->thread())) {
            s_flushedByLoop = true;
            QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, [] { stream.flush(); });
            // The loop is gone: from here on every line is written at once again.
            QObject::connect(dispatcher, &QObject::destroyed, [] {
                stream.flush();
                s_flushedByLoop = false;
            });
        }
    }
    return stream;
}

void endLine()
{
    QTextStream &stream = out();
    stream << '\n';
    if (!s_flushedByLoop)
        stream.flush();
}

namespace {

// Looks up a table that may have gaps: a null entry gives "unknown", as does a code below zero or
// past the end. The range tests must stay before names[code], since they keep the index inside the
// array. count is the number of entries, not bytes.
QString nameFrom(const char *const *names, int count, int code)
{
    return code >= 0 && code < count && names[code] ? QString::fromLatin1(names[code]) : QStringLiteral("unknown");
}

QString fileHead(const Nearfield::FileTransferReply &reply, bool sending)
{
    return QLatin1String("file ") + printable(reply.getOwnerId()) + QLatin1String(sending ? " to " : " from ")
           + hostPort(reply.getIp(), reply.getPort());
}

// Decimal megabytes with one digit after the point: 2097152 bytes give "2.1", not "2.0".
QString megabytes(qint64 bytes)
{
    return QString::number(double(bytes) / 1e6, 'f', 1);
}

} // namespace

// The lines below are joined rather than formatted: a send of many files prints several lines
// each, and QString::arg's scans of the pattern were a good part of the sender's main thread.
QString named(int code, const QString &name)
{
    return QString::number(code) + QLatin1String(" (") + name + QLatin1Char(')');
}

QString hostPort(const QString &ip, quint16 port)
{
    // Main thread only, as all printing: the lines of a send name one peer again and again.
    static QString lastIp;
    static quint16 lastPort = 0;
    static QString lastText;
    if (port == lastPort && ip == lastIp && !lastText.isEmpty())
        return lastText;
    const QString number = QString::number(port);
    lastText = ip.contains(QLatin1Char(':')) ? QString(QLatin1Char('[') + ip + QLatin1String("]:") + number)
                                             : QString(ip + QLatin1Char(':') + number);
    lastIp = ip;
    lastPort = port;
    return lastText;
}

namespace {
bool needsEscape(ushort code)
{
    return code == '\\' || code < 0x20 || code == 0x7f || (code >= 0x80 && code < 0xa0) || code == 0x2028
           || code == 0x2029;
}
} // namespace

QString printable(const QString &text)
{
    // Most texts need nothing: they are handed back as they are, without a copy.
    if (std::none_of(text.begin(), text.end(), [](QChar c) { return needsEscape(c.unicode()); }))
        return text;
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        const ushort code = c.unicode();
        if (c == QLatin1Char('\\'))
            escaped += QStringLiteral("\\\\");
        else if (c == QLatin1Char('\n'))
            escaped += QStringLiteral("\\n");
        else if (c == QLatin1Char('\r'))
            escaped += QStringLiteral("\\r");
        else if (c == QLatin1Char('\t'))
            escaped += QStringLiteral("\\t");
        else if (needsEscape(code))
            escaped += QStringLiteral("\\x%1").arg(code, 2, 16, QLatin1Char('0'));
        else
            escaped += c;
    }
    return escaped;
}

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
    // A peer that hung up is a close, not a fault.
    const QString stateName = state == Nearfield::SocketFailed && error == Nearfield::SocketRemoteHostClosed
                                  ? QStringLiteral("closed")
                                  : socketStateName(state);
    QString line = QStringLiteral("socket %1 state %2")
                       .arg(hostPort(reply.getIp(), reply.getPort()), named(state, stateName));
    if (error != 0)
        line += QStringLiteral(" error ") + named(error, socketErrorName(error));
    return line;
}

QString socketCause(const Nearfield::SocketReply &reply)
{
    if (reply.getConnectState() != Nearfield::SocketFailed)
        return QString();
    switch (int(reply.getErrorCode())) {
    case Nearfield::SocketTokenUpdateFailed:
        return QStringLiteral("cause: the token was refused: the two devices' LocalAuthToken (or the session) differ");
    case Nearfield::SocketConnectionRefused:
        return QStringLiteral("cause: nothing listens on %1").arg(hostPort(reply.getIp(), reply.getPort()));
    case Nearfield::SocketTimeout:
        return QStringLiteral("cause: the peer did not answer in time (wrong address, or a firewall)");
    default:
        return QString();
    }
}

QString messageCause(const Nearfield::MessageReply &reply)
{
    if (reply.getResult() != Nearfield::MessageNotWritten)
        return QString();
    // An enciphered package the peer cannot decipher, or an answer we cannot, is dropped
    // without a word on the wire: the time-out is all either side sees.
    return QStringLiteral("cause: no acknowledgement in time; most likely the peer cannot read our packages "
                          "(LocalAuthSecretKey differs from the peer's), or the connection ended");
}

QString messageLine(const Nearfield::MessageReply &reply)
{
    const int result = int(reply.getResult());
    return QStringLiteral("message %1 to %2 result %3")
        .arg(reply.getTaskId())
        .arg(hostPort(reply.getIp(), reply.getPort()), named(result, messageResultName(result)));
}

QString receivedLine(const Nearfield::MessageReply &reply)
{
    return QStringLiteral("received from %1: %2").arg(hostPort(reply.getIp(), reply.getPort()), printable(reply.getEventData()));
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
                                        "peer busy: download places full",
                                        "short read"};
    if (result == -1)
        return QStringLiteral("unset");
    return nameFrom(names, int(sizeof(names) / sizeof(names[0])), result);
}

QString fileLine(const Nearfield::FileTransferReply &reply, bool sending)
{
    const int status = int(reply.getTransferFileStatus());
    const int result = int(reply.getFileResult());
    // The receiver's 3 is the download it accepted.
    const QString statusName = !sending && status == Nearfield::FileRequestSent ? QStringLiteral("accepted")
                                                                                : fileStatusName(status);
    QString line = fileHead(reply, sending) + QLatin1String(" status ") + named(status, statusName)
                   + QLatin1String(" result ") + named(result, fileResultName(result));
    if (!sending && status == Nearfield::FileFinished)
        line += QStringLiteral(" saved ") + printable(reply.getFilePath());
    // The receiver names a download as soon as it accepted it.
    else if (!sending && status == Nearfield::FileRequestSent && !reply.getFilePath().isEmpty())
        line += QStringLiteral(" into ") + printable(reply.getFilePath());
    return line;
}

QString fileCause(const Nearfield::FileTransferReply &reply, bool sending, bool requestSent)
{
    if (reply.getTransferFileStatus() != Nearfield::FileFailed)
        return QString();
    const QString path = printable(reply.getFilePath());
    switch (int(reply.getFileResult())) {
    case Nearfield::FileMissing:
        if (sending && requestSent)
            return QStringLiteral("cause: the peer could not take the file: its download directory is not writable "
                                  "or has no room for it");
        if (sending)
            return QStringLiteral("cause: %1 is missing or cannot be read").arg(path);
        return QStringLiteral("cause: the download could not be created (the download directory is not writable or "
                              "has no room)");
    case Nearfield::FilePeerBusy:
        // A sender waits and asks again; only the receiver's own refusal ends here.
        return sending ? QStringLiteral("cause: the peer held as many downloads as it allows")
                       : QStringLiteral("cause: every download place was taken; the sender asks again later");
    case Nearfield::FileWriteFailed:
        return sending ? QStringLiteral("cause: the receiver could not write the file (its disk is full?)")
                       : QStringLiteral("cause: writing %1 failed (the disk is full?)").arg(path);
    case Nearfield::FileNoChannel:
        return QStringLiteral("cause: no connection to the peer");
    case Nearfield::FileNotSent:
        return QStringLiteral("cause: the peer stopped answering; most likely it cannot read our packages "
                              "(LocalAuthSecretKey differs from the peer's), or the link stalled");
    case Nearfield::FileBlockOutside:
        return QStringLiteral("cause: no transfer or resume file of this owner id here or on the peer");
    case Nearfield::FileTaskQuit:
        return QStringLiteral("cause: the connection ended before the file did (its state line says why)");
    case Nearfield::FileContinueRefused:
        return QStringLiteral("cause: the peer refused to continue (it has no record of it, or it was made with "
                              "another device)");
    case Nearfield::FileConfigDecryptFailed:
        return QStringLiteral("cause: the resume file cannot be deciphered (another ResumeFileKey?)");
    case Nearfield::FileMismatch:
        return QStringLiteral("cause: the file changed, or its copy differs from the source");
    default:
        return QString();
    }
}

QString fileProgressLine(const Nearfield::FileTransferReply &reply, bool sending)
{
    const qint64 size = reply.getFileSize();
    const qint64 done = reply.getCurrentOffet();
    const qint64 percent = size > 0 ? done * 100 / size : 100;
    return fileHead(reply, sending) + QLatin1String(" progress ") + QString::number(percent) + QLatin1String("% (")
           + QString::number(done) + QLatin1String(" of ") + QString::number(size) + QLatin1String(" bytes)");
}

QString progressBar(qint64 done, qint64 total, double bytesPerSecond, bool paused)
{
    constexpr int width = 20;
    const qint64 percent = total > 0 ? qBound<qint64>(0, done * 100 / total, 100) : 100;
    const int filled = int(percent * width / 100);
    QString left = QStringLiteral("--:--");
    if (bytesPerSecond > 0 && done <= total) {
        const qint64 seconds = qint64(double(total - done) / bytesPerSecond);
        left = QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
    }
    const QString head = QStringLiteral("[%1%2] %3% %4/%5 MB")
                             .arg(QString(filled, QLatin1Char('#')), QString(width - filled, QLatin1Char('-')))
                             .arg(percent, 3)
                             .arg(megabytes(done), megabytes(total));
    if (paused)
        return head + QStringLiteral(" paused");
    return head + QStringLiteral(" %1 MB/s %2 left").arg(bytesPerSecond / 1e6, 0, 'f', 1).arg(left);
}

QString summaryLine(int files, qint64 bytes, qint64 elapsedMs)
{
    const double seconds = double(std::max<qint64>(elapsedMs, 1)) / 1000.0;
    return QStringLiteral("%1 %2, %3 bytes in %4 s, %5 MB/s")
        .arg(files)
        .arg(files == 1 ? QStringLiteral("file") : QStringLiteral("files"))
        .arg(bytes)
        .arg(seconds, 0, 'f', 2)
        .arg(double(bytes) / 1e6 / seconds, 0, 'f', 1);
}
