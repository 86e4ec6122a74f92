#include "nearfield/transfer/ChannelFileControllers.h"

#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/core/DeleteLater_p.h"
#include "nearfield/transfer/FileTransferController.h"
#include "nearfield/transfer/FileWriteController.h"

namespace Nearfield {

void addFileControllers(ChannelServices &services)
{
    services.makeFileReceiver = [](ConnectChannel &channel) -> std::shared_ptr<ChannelFileController> {
        const std::shared_ptr<FileWriteController> writer = makeDeleteLaterShared(new FileWriteController());
        writer->init(channel.getThreadPoolManager(), channel.getDownloadPath());
        writer->setDownloadBudget(channel.getDownloadBudget(), channel.getPeerIp());
        return writer;
    };
    services.makeFileSender = [](ConnectChannel &channel, qint8 hostVersion) -> std::shared_ptr<ChannelFileController> {
        const std::shared_ptr<FileTransferController> reader =
            makeDeleteLaterShared(new FileTransferController(channel.weak_from_this()));
        reader->init(channel.getThreadPoolManager(), channel.getDownloadPath(), hostVersion);
        return reader;
    };
}

std::shared_ptr<FileWriteController> fileWriteControllerOf(const ConnectChannel *channel)
{
    return channel ? std::dynamic_pointer_cast<FileWriteController>(channel->getFileReceiver()) : nullptr;
}

std::shared_ptr<FileTransferController> fileTransferControllerOf(const ConnectChannel *channel)
{
    return channel ? std::dynamic_pointer_cast<FileTransferController>(channel->getFileSender()) : nullptr;
}

} // namespace Nearfield
