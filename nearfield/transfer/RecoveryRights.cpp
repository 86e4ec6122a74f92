#include "nearfield/transfer/RecoveryRights.h"

#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/core/NearfieldFormats_p.h"
#include "nearfield/core/NearfieldKeys_p.h"

#include <QHostAddress>
#include <QStringList>

namespace Nearfield {

namespace {

const QChar separator = QLatin1Char(',');

QStringList recordPeers(const NearFileInfo &record)
{
    return record.associateDatas.value(Keys::PeerAddresses).split(separator, Qt::SkipEmptyParts);
}

} // namespace

void addRecordPeer(NearFileInfo &record, const QString &peerIp)
{
    const QString address = normalisedAddress(peerIp);
    if (address.isEmpty() || isRecordPeer(record, address))
        return;
    QStringList peers = recordPeers(record);
    peers.append(address);
    record.associateDatas.insert(Keys::PeerAddresses, peers.join(separator));
}

bool isRecordPeer(const NearFileInfo &record, const QString &peerIp)
{
    if (peerIp.isEmpty())
        return false;
    for (const QString &peer : recordPeers(record)) {
        if (isSameIp(peer, peerIp))
            return true;
    }
    return false;
}

bool continueRequestMatches(const NearFileInfo &record, const NearFileInfo &request)
{
    return record.fileId.compare(request.fileId, Qt::CaseInsensitive) == 0 && record.fileLength == request.fileLength
        && record.fileMD5.compare(request.fileMD5, Qt::CaseInsensitive) == 0;
}

bool isRecoveredElsewhere(const ConnectChannel &channel, const NearFileInfo &record, const Task *self)
{
    if (record.taskId == 0)
        return false;
    const std::shared_ptr<Task> running = channel.findTaskById(record.taskId);
    return running && running.get() != self;
}

bool isRecoverableRecord(const NearFileInfo &record)
{
    return !record.fileId.isEmpty() && !record.ownerId.isEmpty() && !record.filePath.isEmpty();
}

} // namespace Nearfield
