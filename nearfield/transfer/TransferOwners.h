#pragma once

#include "nearfield/core/TransferSizes_p.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace Nearfield {

class ConnectChannel;
class FileInfoProcess;
class FileWriteController;

// Who holds each owner id on one manager, and the downloads each peer left without a byte.
// An owner id is chosen by the peer that sends: another peer naming it must neither overwrite
// its resume record nor catch the host's operations meant for it. A peer that asks for files
// and sends nothing leaves a record and an empty file each: they count against it and expire.
// Shared by the manager's channels; main thread only.
class TransferOwners
{
public:
    // The peer addresses of the manager's connections that carry a transfer of the owner id,
    // one entry a connection.
    using LiveHolders = std::function<QStringList(const QString &ownerId)>;
    using Clock = std::function<qint64()>;

    // Downloads a peer address let go before any block reached them, whose record and empty
    // file stay; a new request past it is refused. Open downloads have their own bound.
    static constexpr int defaultMaxUnwrittenPerPeer = Counts::UnwrittenDownloadsPerPeer;
    // How long a download never written keeps its record and empty file once abandoned.
    static constexpr qint64 defaultUnwrittenLifetimeMs = Deadlines::UnwrittenDownloadLifetimeMs;
    // Downloads never written followed on all peers; past it the oldest abandoned one expires
    // early.
    static constexpr int maxUnwrittenTotal = Counts::UnwrittenDownloadsTotal;

    TransferOwners(int maxUnwrittenPerPeer, qint64 unwrittenLifetimeMs);

    void setLiveHolders(const LiveHolders &holders) { m_liveHolders = holders; }
    // Milliseconds of a steady clock; the default is QDateTime's.
    void setClock(const Clock &clock) { m_clock = clock; }

    // Whether a new download of the owner id from the channel's peer may go on: the peer left
    // fewer than maxUnwrittenPerPeer downloads never written, and the owner id is not another
    // peer's (a connection to another address carries it, or a resume record of it names other
    // peers only; a record that cannot be read is no one's). Always calls done, on the main
    // thread, at once when no record has to be read.
    void admitDownload(const std::shared_ptr<ConnectChannel> &channel, const QString &ownerId,
                       const std::function<void(bool admitted)> &done);
    // A download from the channel's peer was registered: its record and file count against
    // the peer until a block is written into the file.
    void noteDownload(const std::shared_ptr<ConnectChannel> &channel, const QString &fileId, const QString &recordPath,
                      const QString &filePath);
    // Downloads of the peer address let go never written, those expired removed first.
    int unwrittenCount(const QString &peerIp);

    // At the start: removes the "receive" records in configDir whose file is still empty and
    // that file (only a regular file, never through a link). On the worker of process.
    static bool sweepNeverWritten(const std::shared_ptr<FileInfoProcess> &process, const QString &configDir);

private:
    struct Unwritten
    {
        QString peerIp;
        QString fileId;
        QString recordPath;
        QString filePath;
        std::weak_ptr<ConnectChannel> channel;
        // Found once: each request's pruning asks every open download's writer.
        std::weak_ptr<FileWriteController> writer;
        qint64 notedAtMs = 0;
    };

    // Forgets downloads written meanwhile or ended with their files, and removes the files of
    // those abandoned longer than the lifetime. Answers how many of those left are peerIp's.
    int prune(const QString *peerIp = nullptr);
    bool isLive(const Unwritten &download) const;
    qint64 now() const;

    const int m_maxUnwrittenPerPeer;
    const qint64 m_unwrittenLifetimeMs;
    LiveHolders m_liveHolders;
    Clock m_clock;
    QList<Unwritten> m_unwritten;
};

} // namespace Nearfield
