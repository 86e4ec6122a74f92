#include "nearfield/transfer/ChannelFileControllers.h"
#include "nearfield/transfer/TransferOwners.h"

#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/core/NearfieldFormats_p.h"
#include "nearfield/core/NearfieldKeys_p.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/transfer/ContinueConfigFile.h"
#include "nearfield/transfer/FileInfoProcess.h"
#include "nearfield/transfer/FileWriteController.h"
#include "nearfield/transfer/RecoveryRights.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace Nearfield {

namespace {

// An empty regular file, not a link: what a download left that no block reached.
bool isEmptyRegularFile(const QString &path)
{
#ifdef Q_OS_UNIX
    // One lstat: QFileInfo asks twice, following the link and not.
    struct stat entry;
    return ::lstat(QFile::encodeName(path).constData(), &entry) == 0 && S_ISREG(entry.st_mode) && entry.st_size == 0;
#else
    const QFileInfo info(path);
    return !info.isSymLink() && info.isFile() && info.size() == 0;
#endif
}

void removeUnwrittenFiles(const QString &recordPath, const QString &filePath)
{
    NF_LOG(QStringLiteral("download never written expired, record = %1 file = %2").arg(recordPath, filePath));
    if (isEmptyRegularFile(filePath))
        QFile::remove(filePath);
    if (!recordPath.isEmpty() && QFileInfo(recordPath).isFile())
        QFile::remove(recordPath);
}

// Reads the records one after the other; done(false) at the first that names other peers only.
void checkRecords(const std::shared_ptr<FileInfoProcess> &process, QStringList paths, const QString &peerIp,
                  const std::function<void(bool)> &done)
{
    while (!paths.isEmpty() && !QFileInfo::exists(paths.constFirst()))
        paths.removeFirst();
    if (paths.isEmpty() || !process) {
        done(true);
        return;
    }
    const QString path = paths.takeFirst();
    const std::weak_ptr<FileInfoProcess> weakProcess = process;
    const bool started = process->getConfigFile(path, [weakProcess, paths, peerIp, done, path](
                                                          const NearFileInfo &record, TransferFileResult result) {
        if (result == FileSuccess && !isRecordPeer(record, peerIp)) {
            NF_LOG(QStringLiteral("owner id held by another peer's record, path = %1").arg(path));
            done(false);
            return;
        }
        checkRecords(weakProcess.lock(), paths, peerIp, done);
    });
    if (!started)
        checkRecords(process, paths, peerIp, done);
}

} // namespace

TransferOwners::TransferOwners(int maxUnwrittenPerPeer, qint64 unwrittenLifetimeMs)
    : m_maxUnwrittenPerPeer(maxUnwrittenPerPeer)
    , m_unwrittenLifetimeMs(unwrittenLifetimeMs)
{
}

qint64 TransferOwners::now() const
{
    return m_clock ? m_clock() : QDateTime::currentMSecsSinceEpoch();
}

void TransferOwners::admitDownload(const std::shared_ptr<ConnectChannel> &channel, const QString &ownerId,
                                   const std::function<void(bool)> &done)
{
    if (!channel) {
        done(false);
        return;
    }
    const QString peerIp = channel->getPeerIp();
    if (unwrittenCount(peerIp) >= m_maxUnwrittenPerPeer) {
        NF_LOG(QStringLiteral("too many downloads never written, peer = %1").arg(peerIp));
        done(false);
        return;
    }
    if (ownerId.isEmpty()) {
        done(true);
        return;
    }
    const QStringList holders = m_liveHolders ? m_liveHolders(ownerId) : QStringList();
    for (const QString &holder : holders) {
        if (!isSameIp(holder, peerIp)) {
            NF_LOG(QStringLiteral("owner id held by another peer's transfer, ownerId = %1").arg(ownerId));
            done(false);
            return;
        }
    }
    const QString configDir = channelConfigDir(*channel);
    checkRecords(channel->getFileInfoProcess(),
                 {ContinueConfigFile::configPath(configDir, ownerId, Keys::Receive),
                  ContinueConfigFile::configPath(configDir, ownerId, Keys::Send)},
                 peerIp, done);
}

void TransferOwners::noteDownload(const std::shared_ptr<ConnectChannel> &channel, const QString &fileId,
                                  const QString &recordPath, const QString &filePath)
{
    if (!channel)
        return;
    // The request's admission pruned the list just now; again only when it is at its bound.
    if (m_unwritten.size() >= maxUnwrittenTotal)
        prune();
    if (m_unwritten.size() >= maxUnwrittenTotal) {
        for (int i = 0; i < m_unwritten.size(); ++i) {
            if (isLive(m_unwritten.at(i)))
                continue;
            const Unwritten oldest = m_unwritten.takeAt(i);
            removeUnwrittenFiles(oldest.recordPath, oldest.filePath);
            break;
        }
    }
    m_unwritten.append({channel->getPeerIp(), fileId, recordPath, filePath, channel, fileWriteControllerOf(channel), now()});
}

int TransferOwners::unwrittenCount(const QString &peerIp)
{
    return prune(&peerIp);
}

bool TransferOwners::isLive(const Unwritten &download) const
{
    if (download.channel.expired())
        return false;
    const std::shared_ptr<FileWriteController> writer = download.writer.lock();
    return writer && writer->findFileInfoByFileId(download.fileId, nullptr);
}

int TransferOwners::prune(const QString *peerIp)
{
    const qint64 at = now();
    int count = 0;
    for (auto it = m_unwritten.begin(); it != m_unwritten.end();) {
        // An open download is bounded by the places and looked at once it ends: a look at
        // every open one's file for each request would cost more than the request.
        if (isLive(*it)) {
            ++it;
            continue;
        }
        // Written into, completed or ended with its files: no longer a download without a byte.
        if (!isEmptyRegularFile(it->filePath)) {
            it = m_unwritten.erase(it);
            continue;
        }
        if (at - it->notedAtMs >= m_unwrittenLifetimeMs) {
            removeUnwrittenFiles(it->recordPath, it->filePath);
            it = m_unwritten.erase(it);
            continue;
        }
        // Open ones are the places' bound (DownloadBudget); these are what stays on disk.
        if (peerIp && isSameIp(it->peerIp, *peerIp))
            ++count;
        ++it;
    }
    return count;
}

bool TransferOwners::sweepNeverWritten(const std::shared_ptr<FileInfoProcess> &process, const QString &configDir)
{
    if (!process || configDir.isEmpty())
        return false;
    return process->runOnWorker([configDir] {
        const QDir dir(configDir);
        const QStringList names =
            dir.entryList({QStringLiteral("*_%1.config").arg(Keys::Receive)}, QDir::Files | QDir::NoSymLinks);
        for (const QString &name : names) {
            const QString path = dir.filePath(name);
            ContinueConfigFile config(path);
            NearFileInfo record;
            if (!config.init(false, QIODevice::ReadOnly) || config.parse() != FileSuccess || !config.getFileInfo(&record))
                continue;
            config.close(false);
            // A record is no reason to touch a file outside the download directory.
            const QString downloads = QFileInfo(QDir::cleanPath(configDir)).absolutePath();
            if (record.fileLength > 0 && isPathInside(record.filePath, downloads) && isEmptyRegularFile(record.filePath))
                removeUnwrittenFiles(path, record.filePath);
        }
    });
}

} // namespace Nearfield
