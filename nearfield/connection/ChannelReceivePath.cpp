#include "nearfield/connection/ChannelReceivePath.h"

#include "nearfield/connection/NearfieldProtocolAdapt.h"
#include "nearfield/connection/NearfieldUnPackProcesser.h"
#include "nearfield/connection/SocketReciveController.h"
#include "nearfield/core/NearfieldLog_p.h"

namespace Nearfield {

bool ChannelReceivePath::make(const std::shared_ptr<ClientSocket> &socket, int stallIntervalMs,
                              const std::shared_ptr<ThreadPoolManager> &pool)
{
    if (m_controller)
        return false;
    m_controller = SocketReciveController::create(socket);
    m_controller->setStallIntervalMs(stallIntervalMs);
    auto unpacker = std::make_unique<NearfieldUnPackProcesser>();
    m_unpacker = unpacker.get();
    m_controller->addProtocolAdapt(std::make_shared<NearfieldProtocolAdapt>(std::move(unpacker)));
    m_controller->init(pool);
    return true;
}

void ChannelReceivePath::setKey(const TokenInfo &info)
{
    if (m_unpacker)
        m_unpacker->setKey(info);
}

void ChannelReceivePath::pauseForQueue(bool paused)
{
    if (m_controller)
        m_controller->setReadingPaused(paused);
}

void ChannelReceivePath::pauseForDisk(bool behind)
{
    if (m_controller)
        m_controller->setReadingPausedForDisk(behind);
}

std::function<bool()> ChannelReceivePath::inputWaitingProbe() const
{
    const std::weak_ptr<SocketReciveController> receiver = m_controller;
    return [receiver] {
        const std::shared_ptr<SocketReciveController> controller = receiver.lock();
        return controller && controller->hasInputWaiting();
    };
}

void ChannelReceivePath::packageHandled(const BasePackage *package)
{
    if (m_controller)
        m_controller->packageHandled(package);
}

void ChannelReceivePath::stopWorker()
{
    if (m_controller)
        m_controller->unInit();
}

void ChannelReceivePath::stop()
{
    if (m_controller) {
        NF_LOG(QStringLiteral("reciver unInit"));
        m_controller->unInit();
        m_controller.reset();
    }
    m_unpacker = nullptr;
}

} // namespace Nearfield
