#pragma once

#include "nearfield/core/NearFileInfo.h"

#include <QString>

namespace Nearfield {

class ConnectChannel;
class Task;

// Who may continue a transfer from its resume file, and with what. A token is shared or
// expires and names no peer, so the record keeps the addresses the transfer was made with.

// Adds the peer's address (IPv4-mapped forms as IPv4) to the record's peer list.
void addRecordPeer(NearFileInfo &record, const QString &peerIp);
// Whether the address is one of the record's peers; ports play no part, since a restarted
// peer comes back from a new port.
bool isRecordPeer(const NearFileInfo &record, const QString &peerIp);
// The continue request names the recorded file: same file id, length and digest.
bool continueRequestMatches(const NearFileInfo &record, const NearFileInfo &request);
// A record that names the file to take up: file id, owner id and path all set.
bool isRecoverableRecord(const NearFileInfo &record);
// Another task of the channel already goes on with the recorded transfer (it runs under the
// record's task id): a second recovery of it would send or write the file twice.
bool isRecoveredElsewhere(const ConnectChannel &channel, const NearFileInfo &record, const Task *self);
// An offset a transfer of length bytes can go on from.
inline bool isOffsetInFile(qint64 offset, qint64 length)
{
    return offset >= 0 && offset <= length;
}

} // namespace Nearfield
