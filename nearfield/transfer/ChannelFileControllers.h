#pragma once

#include <memory>

namespace Nearfield {

class ConnectChannel;
class FileTransferController;
class FileWriteController;
struct ChannelServices;

// The transfer layer's file controllers for the channels made with these services: the block
// writer with the channel's receive side, the block reader once the peer's version is known.
// Both are made deleteLater-shared (makeDeleteLaterShared) and owned by their channel.
void addFileControllers(ChannelServices &services);

// The channel's controllers as the transfer layer made them; empty while the channel has none.
std::shared_ptr<FileWriteController> fileWriteControllerOf(const ConnectChannel *channel);
std::shared_ptr<FileTransferController> fileTransferControllerOf(const ConnectChannel *channel);

inline std::shared_ptr<FileWriteController> fileWriteControllerOf(const std::shared_ptr<ConnectChannel> &channel)
{
    return fileWriteControllerOf(channel.get());
}

inline std::shared_ptr<FileTransferController> fileTransferControllerOf(const std::shared_ptr<ConnectChannel> &channel)
{
    return fileTransferControllerOf(channel.get());
}

} // namespace Nearfield
