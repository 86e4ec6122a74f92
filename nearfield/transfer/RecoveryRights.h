#pragma once

#include "nearfield/core/NearFileInfo.h"
#include "nearfield/core/TransferSizes_p.h"

#include <QString>

#include <memory>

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
// The configuration directory of the channel's download directory; empty without one.
QString channelConfigDir(const ConnectChannel &channel);
// The owner id's resume record of the kind ("send" or "receive") on the channel's side, in
// the configuration directory of its download directory; empty without one.
QString channelRecordPath(const ConnectChannel &channel, const QString &ownerId, const QString &kind);
// Bytes a continue of a running send may go back without counting (a paused receiver drops the
// blocks in flight and asks for them again).
constexpr qint64 uncountedRewindBytes = Sizes::UncountedRewindBytes;
// Whether the peer's continue of a file this side is sending on the channel (sending: the block
// reader's record of it) may go on from offset. The file must be paused: a continue while it
// streams would start it over. One that goes back further than uncountedRewindBytes uses up
// one of the connection's continues of the transfer (ContinueClaims).
bool admitsRunningContinue(const std::shared_ptr<ConnectChannel> &channel, const NearFileInfo &sending, qint64 offset);
// Whether path names an entry below dir, both cleaned and the links of the directories that
// exist resolved, so that neither ".." nor a linked directory leads out.
bool isPathInside(const QString &path, const QString &dir);
// An offset a transfer of length bytes can go on from.
inline bool isOffsetInFile(qint64 offset, qint64 length)
{
    return offset >= 0 && offset <= length;
}

} // namespace Nearfield
