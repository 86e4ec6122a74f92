#pragma once

#include <QString>

namespace Nearfield {
class FileTransferReply;
class MessageReply;
class SocketReply;
} // namespace Nearfield

// The lines the example host prints: codes carry their names ("state 5 (pong)"), so a reader
// needs no table beside the output.

QString socketStateName(int state);
QString socketErrorName(int error);
QString messageResultName(int result);

// "socket IP:PORT state 9 (failed) error 24 (token refused)"; the error only when there is one.
QString socketLine(const Nearfield::SocketReply &reply);
// "message ID to IP:PORT result 2 (acknowledged)"
QString messageLine(const Nearfield::MessageReply &reply);
// "received from IP:PORT: TEXT"
QString receivedLine(const Nearfield::MessageReply &reply);

QString fileStatusName(int status);
QString fileResultName(int result);

// "file OWNER to IP:PORT status 3 (request sent) result 0 (success)"; "from" on the receiving
// side; a finished download names where it was saved.
QString fileLine(const Nearfield::FileTransferReply &reply, bool sending);
// "file OWNER to IP:PORT progress 40% (2097152 of 5242880 bytes)"
QString fileProgressLine(const Nearfield::FileTransferReply &reply, bool sending);
// "[########------------]  40% 2.0/5.0 MB 12.5 MB/s 0:01 left", for a terminal.
QString progressBar(qint64 done, qint64 total, double bytesPerSecond);
