#include "nearfield/connection/ReciveState.h"

#include "nearfield/connection/IProtocolAdapt.h"
#include "nearfield/connection/ReceiveBuffer.h"
#include "nearfield/connection/SocketReciveController.h"

namespace Nearfield {

namespace {
constexpr int MagicFound = 0;
constexpr int MagicMissing = 1;
constexpr qint64 KeptMagicPrefix = 3;
} // namespace

bool MatchingState::run(SocketReciveController *controller, ReceiveBuffer *buffer)
{
    std::shared_ptr<IProtocolAdapt> found;
    qint64 foundOffset = 0;
    bool anyCandidate = false;
    for (auto &entry : controller->m_adapts) {
        qint64 offset = 0;
        const int result = entry.first->findMagic(buffer, offset);
        if (result == MagicFound) {
            found = entry.first;
            foundOffset = offset;
        } else if (result == MagicMissing) {
            entry.second = false;
        }
        anyCandidate = anyCandidate || entry.second;
    }
    if (found) {
        buffer->skip(foundOffset);
        controller->frameStarted();
        controller->m_currentAdapt = found;
        controller->switchState(SocketReciveController::CalSize);
        return true;
    }
    if (!anyCandidate) {
        // Up to three bytes at the end may start a magic split across two reads.
        buffer->skip(buffer->size() - KeptMagicPrefix);
        controller->resetCandidates();
    }
    controller->switchState(SocketReciveController::Matching);
    return false;
}

bool CalSizeState::run(SocketReciveController *controller, ReceiveBuffer *buffer)
{
    if (!controller->m_currentAdapt) {
        controller->switchState(SocketReciveController::Matching);
        return false;
    }
    const qint64 size = controller->m_currentAdapt->packageSize(buffer);
    if (size < 0 || size > buffer->capacity()) {
        controller->protocolError();
        return false;
    }
    if (size == 0)
        return false;
    controller->m_frameSize = size;
    controller->switchState(SocketReciveController::GetData);
    return true;
}

bool GetDataState::run(SocketReciveController *controller, ReceiveBuffer *buffer)
{
    if (!controller->m_currentAdapt) {
        controller->switchState(SocketReciveController::Matching);
        return false;
    }
    if (buffer->size() < controller->m_frameSize)
        return false;
    controller->switchState(SocketReciveController::PackData);
    return true;
}

bool PackDataState::run(SocketReciveController *controller, ReceiveBuffer *buffer)
{
    if (!controller->m_currentAdapt) {
        controller->switchState(SocketReciveController::Matching);
        return false;
    }
    std::shared_ptr<BasePackage> package = controller->m_currentAdapt->unpack(buffer);
    const bool handledFirst = package && controller->m_currentAdapt->mustBeHandledFirst(*package);
    if (controller->m_frameSize > 0)
        buffer->skip(controller->m_frameSize);
    controller->m_frameSize = 0;
    controller->frameEnded();
    controller->m_currentAdapt.reset();
    controller->resetCandidates();
    if (package) {
        controller->switchState(SocketReciveController::NoState);
        // Set before the signal goes, so the main thread's release cannot come first.
        if (handledFirst)
            controller->m_waitingFor.store(package.get());
        ++controller->m_unhandled;
        controller->deliver(package);
    }
    return false;
}

} // namespace Nearfield
