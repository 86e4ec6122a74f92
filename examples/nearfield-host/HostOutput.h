#pragma once

#include <QString>

namespace Nearfield {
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
