#pragma once

#include <QByteArray>

#include <memory>

namespace Nearfield {

class BasePackage;
class ReceiveBuffer;

// Turns the bytes of one received frame back into a package.
class UnPackProcesser
{
public:
    virtual ~UnPackProcesser() = default;
    // input holds one frame, header first; nothing beyond it may be read.
    virtual bool unPack(const QByteArray &input, const std::shared_ptr<BasePackage> &package) = 0;

    enum class BlockResult {
        NotTaken, // not a file block's frame this way: copy the frame out for unPack
        Unpacked, // the package is read (its body empty when the body was unusable)
        Failed,   // as unPack's false
    };
    // The frame of frameSize bytes at the front of buffer, whole and sized by the framing,
    // when it is a file block: its payload is read once, straight into the buffer it is handed
    // on in. Nothing beyond the frame is read, and nothing is consumed.
    virtual BlockResult unPackBlock(const ReceiveBuffer &, qint64, const std::shared_ptr<BasePackage> &)
    {
        return BlockResult::NotTaken;
    }
};

} // namespace Nearfield
