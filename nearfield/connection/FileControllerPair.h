#pragma once

#include "nearfield/connection/ChannelFileController.h"

#include <QString>

#include <functional>
#include <memory>

namespace Nearfield {

class ConnectChannel;
struct NearFileInfo;

// A channel's two file controllers, made by the factories its services carry: the receiving one
// (the block writer) once the connection is up, the sending one (the block reader) once the
// peer's version is known. Each is made at most once and never replaced under the files
// registered with it. Owned by its channel; main thread only.
class FileControllerPair
{
public:
    void setFactories(const FileReceiverFactory &makeReceiver, const FileSenderFactory &makeSender);

    // inputWaiting and diskBacklog go to the receiver as it is made.
    void makeReceiver(ConnectChannel &channel, const std::function<bool()> &inputWaiting,
                      const std::function<void(bool behind)> &diskBacklog);
    void makeSender(ConnectChannel &channel, qint8 hostVersion);

    std::shared_ptr<ChannelFileController> receiver() const { return m_receiver; }
    std::shared_ptr<ChannelFileController> sender() const { return m_sender; }

    // The receiver first, then the sender; isSender tells which answered.
    bool findByFileId(const QString &fileId, NearFileInfo *fileInfo, bool *isSender) const;
    bool findByOwnerId(const QString &ownerId, NearFileInfo *fileInfo, bool *isSender) const;

    // The connection ended: the controllers' workers stop.
    void stop();
    void reset();

private:
    using Query = bool (ChannelFileController::*)(const QString &, NearFileInfo *) const;
    bool find(Query query, const QString &key, NearFileInfo *fileInfo, bool *isSender) const;

    FileReceiverFactory m_makeReceiver;
    FileSenderFactory m_makeSender;
    std::shared_ptr<ChannelFileController> m_receiver;
    std::shared_ptr<ChannelFileController> m_sender;
};

} // namespace Nearfield
