#include "nearfield/transfer/RecoveryRights.h"

#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/core/NearfieldFormats_p.h"
#include "nearfield/core/NearfieldKeys_p.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/transfer/ContinueClaims.h"
#include "nearfield/transfer/ContinueConfigFile.h"

#include <QDir>
#include <QFileInfo>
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
    if (address.isEmpty())
        return;
    // A new record's first peer: nothing to split, compare or join.
    const auto listed = record.associateDatas.find(Keys::PeerAddresses);
    if (listed == record.associateDatas.end() || listed->isEmpty()) {
        record.associateDatas.insert(Keys::PeerAddresses, address);
        return;
    }
    if (isRecordPeer(record, address))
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

QString channelConfigDir(const ConnectChannel &channel)
{
    const QString downloads = channel.getDownloadPath();
    return downloads.isEmpty() ? QString() : QDir::cleanPath(downloads) + QLatin1String("/config");
}

QString channelRecordPath(const ConnectChannel &channel, const QString &ownerId, const QString &kind)
{
    return ContinueConfigFile::configPath(channelConfigDir(channel), ownerId, kind);
}

bool admitsRunningContinue(const std::shared_ptr<ConnectChannel> &channel, const NearFileInfo &sending, qint64 offset)
{
    if (!channel || sending.pauseFlag == 0) {
        NF_LOG(QStringLiteral("continue of a running send refused, ownerId = %1").arg(sending.ownerId));
        return false;
    }
    if (sending.fileOffset - offset <= uncountedRewindBytes)
        return true;
    const QString key = channelRecordPath(*channel, sending.ownerId, Keys::Send);
    if (ContinueClaims::instance()->countContinue(channel, key.isEmpty() ? sending.fileId : key))
        return true;
    NF_LOG(QStringLiteral("continues of the send used up, ownerId = %1").arg(sending.ownerId));
    return false;
}

namespace {

// The directory as the file system resolves it; as written, cleaned, when it does not exist.
QString resolvedDirectory(const QString &dir)
{
    const QString canonical = QFileInfo(dir).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(QFileInfo(dir).absoluteFilePath()) : canonical;
}

} // namespace

bool isPathInside(const QString &path, const QString &dir)
{
    if (path.isEmpty() || dir.isEmpty() || QDir::isRelativePath(path))
        return false;
    const QFileInfo entry(QDir::cleanPath(path));
    const QString name = entry.fileName();
    if (name.isEmpty() || name == QLatin1String("..") || name == QLatin1String("."))
        return false;
    const QString root = resolvedDirectory(dir);
    const QString parent = resolvedDirectory(entry.absolutePath());
    return parent == root || parent.startsWith(root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/'));
}

bool isRecoverableRecord(const NearFileInfo &record)
{
    return !record.fileId.isEmpty() && !record.ownerId.isEmpty() && !record.filePath.isEmpty();
}

} // namespace Nearfield
