#pragma once

namespace Nearfield {

class ReceiveBuffer;
class SocketReciveController;

// One step of the receive state machine; runs in the connection's pass, on its parse thread or
// on the main thread, one pass at a time.
class ReciveState
{
public:
    virtual ~ReciveState() = default;
    // True when the machine goes on within the same pass.
    virtual bool run(SocketReciveController *controller, ReceiveBuffer *buffer) = 0;
};

// Looks for the start of a frame and drops what comes before it.
class MatchingState : public ReciveState
{
public:
    bool run(SocketReciveController *controller, ReceiveBuffer *buffer) override;
};

// Learns the frame's size from its header.
class CalSizeState : public ReciveState
{
public:
    bool run(SocketReciveController *controller, ReceiveBuffer *buffer) override;
};

// Waits until the whole frame is buffered.
class GetDataState : public ReciveState
{
public:
    bool run(SocketReciveController *controller, ReceiveBuffer *buffer) override;
};

// Cuts the frame out of the buffer and hands its package on.
class PackDataState : public ReciveState
{
public:
    bool run(SocketReciveController *controller, ReceiveBuffer *buffer) override;
};

} // namespace Nearfield
