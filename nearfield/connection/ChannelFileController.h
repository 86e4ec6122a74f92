#pragma once

#include <QString>

#include <functional>
#include <memory>

namespace Nearfield {

class ConnectChannel;
struct NearFileInfo;

// What a channel asks of a file controller hung on it: the receiving one (the block writer)
// and the sending one (the block reader). The transfer layer makes them (ChannelServices), so
// the connection names none of its types.
class ChannelFileController
{
public:
    virtual ~ChannelFileController() = default;

    virtual bool findFileInfoByFileId(const QString &fileId, NearFileInfo *fileInfo) const = 0;
    virtual bool findFileInfoByOwnerId(const QString &ownerId, NearFileInfo *fileInfo) const = 0;
    // The connection ended: the controller's workers stop.
    virtual void unInit() = 0;

    // Only a receiving controller has a use for these two; a sending one ignores them.
    // Whether the connection has input waiting to be read or handled.
    virtual void setInputWaiting(const std::function<bool()> &probe) { Q_UNUSED(probe); }
    // Called on the main thread with true while blocks wait for the disk beyond the bound (the
    // peer is not to be read meanwhile), with false once the writer caught up. It may run after
    // the channel let go: it captures it weakly.
    virtual void setDiskBacklogHandler(const std::function<void(bool behind)> &handler) { Q_UNUSED(handler); }
};

// Makes the receiving controller of a channel whose connection is up.
using FileReceiverFactory = std::function<std::shared_ptr<ChannelFileController>(ConnectChannel &channel)>;
// Makes the sending controller once the peer's protocol version is known.
using FileSenderFactory =
    std::function<std::shared_ptr<ChannelFileController>(ConnectChannel &channel, qint8 hostVersion)>;

} // namespace Nearfield
