#pragma once

#include <functional>
#include <memory>

namespace Nearfield {

class BasePackage;
class ClientSocket;
class NearfieldUnPackProcesser;
class SocketReciveController;
class ThreadPoolManager;
struct TokenInfo;

// A channel's way in: the receive controller on its socket with the unpacker that deciphers
// its frames, and the two reasons its reading pauses (the send queue over its cap, blocks
// waiting for the disk). Owned by its channel, which connects the controller's packages; main
// thread only.
class ChannelReceivePath
{
public:
    // Made once: true when this call made it.
    bool make(const std::shared_ptr<ClientSocket> &socket, int stallIntervalMs,
              const std::shared_ptr<ThreadPoolManager> &pool);
    SocketReciveController *controller() const { return m_controller.get(); }

    // The deciphering key comes from the same token as the send side's.
    void setKey(const TokenInfo &info);
    void pauseForQueue(bool paused);
    void pauseForDisk(bool behind);
    // Whether the connection holds input not yet handled; false once the path is gone.
    std::function<bool()> inputWaitingProbe() const;
    // The frames behind an authentication package are cut only now, with the key it installed.
    void packageHandled(const BasePackage *package);

    // Its worker stops; the controller stays until stop.
    void stopWorker();
    void stop();

private:
    std::shared_ptr<SocketReciveController> m_controller;
    // Owned by the controller's protocol adapter.
    NearfieldUnPackProcesser *m_unpacker = nullptr;
};

} // namespace Nearfield
