#pragma once

#include <QString>

#include <memory>

namespace Nearfield {

class BasePackage;
class ReceiveBuffer;

// Framing adapter: tells the receive state machine where a frame starts, how long it is
// and what package its bytes make.
class IProtocolAdapt
{
public:
    // packageSize's answer for a frame that can never be received; the caller drops the connection.
    static constexpr qint64 ProtocolError = -1;

    virtual ~IProtocolAdapt() = default;
    // 0 found (offset = bytes before the magic), 1 not in the buffer, 2 fewer than 4 bytes.
    virtual int findMagic(ReceiveBuffer *buffer, qint64 &offset) = 0;
    // The frame's size, 0 while its header is incomplete, ProtocolError when it can never fit.
    virtual qint64 packageSize(ReceiveBuffer *buffer) = 0;
    // The package of the frame at the front of the buffer; does not consume it.
    virtual std::shared_ptr<BasePackage> unpack(ReceiveBuffer *buffer) = 0;
    virtual QString name() const = 0;
    // Whether the frames behind this package must wait until it has been handled, because
    // handling it may change how they are read (an authentication answer installs the key).
    virtual bool mustBeHandledFirst(const BasePackage &) const { return false; }
};

} // namespace Nearfield
