#pragma once

#include <QString>
#include <QTextStream>

namespace Nearfield {
class FileTransferReply;
class MessageReply;
class SocketReply;
} // namespace Nearfield

// The lines the example host prints: codes carry their names ("state 5 (pong)"), so a reader
// needs no table beside the output.

// text with control characters (and backslashes) escaped as \n, \t, \xNN, so that a value a
// peer chose can never start a line of its own or move the cursor.
QString printable(const QString &text);

// Standard output: one stream for every line the host prints, so that they keep their order.
// Once an event loop runs, what was printed is written when the loop is about to wait: one
// write for a burst of reports, where a write a line cost a small file eight system calls.
QTextStream &out();
// Ends a line of out(): written at once while no event loop runs, else when it waits next.
void endLine();

// "5 (pong)": a code with its name.
QString named(int code, const QString &name);

// "IP:PORT", with an IPv6 address in brackets.
QString hostPort(const QString &ip, quint16 port);

QString socketStateName(int state);
QString socketErrorName(int error);
QString messageResultName(int result);

// "socket IP:PORT state 9 (failed) error 24 (token refused)"; the error only when there is one.
QString socketLine(const Nearfield::SocketReply &reply);
// One line with the likely cause of a failed connection, or empty.
QString socketCause(const Nearfield::SocketReply &reply);
// "message ID to IP:PORT result 2 (acknowledged)"
QString messageLine(const Nearfield::MessageReply &reply);
// One line with the likely cause of an unacknowledged message, or empty.
QString messageCause(const Nearfield::MessageReply &reply);
// "received from IP:PORT: TEXT"
QString receivedLine(const Nearfield::MessageReply &reply);

QString fileStatusName(int status);
QString fileResultName(int result);

// "file OWNER to IP:PORT status 3 (request sent) result 0 (success)"; "from" on the receiving
// side; a finished download names where it was saved.
QString fileLine(const Nearfield::FileTransferReply &reply, bool sending);
// One line with the cause of a failed file in words, or empty. requestSent: the request
// had reached the peer before the failure (a sending side's result 8 is then the peer's).
QString fileCause(const Nearfield::FileTransferReply &reply, bool sending, bool requestSent);
// "file OWNER to IP:PORT progress 40% (2097152 of 5242880 bytes)"
QString fileProgressLine(const Nearfield::FileTransferReply &reply, bool sending);
// "[########------------]  40% 2.0/5.0 MB 12.5 MB/s 0:01 left", for a terminal; paused, the
// rate and time left give way to "paused".
QString progressBar(qint64 done, qint64 total, double bytesPerSecond, bool paused = false);
// "3 files, 5242880 bytes in 2.1 s, 2.5 MB/s"
QString summaryLine(int files, qint64 bytes, qint64 elapsedMs);
