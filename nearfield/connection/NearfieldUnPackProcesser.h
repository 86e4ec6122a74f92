#pragma once

#include "nearfield/connection/AdaptPackageFactory.h"
#include "nearfield/connection/CodecHelper.h"
#include "nearfield/connection/TokenInfo.h"
#include "nearfield/connection/UnPackProcesser.h"
#include "nearfield/core/TransferSizes_p.h"

namespace Nearfield {

// Unpacks one frame of this protocol, deciphering the body of those marked encrypted.
class NearfieldUnPackProcesser : public UnPackProcesser
{
public:
    explicit NearfieldUnPackProcesser(CodecHelper::Clock clock = CodecHelper::Clock());
    ~NearfieldUnPackProcesser() override;

    void setKey(const TokenInfo &token);

    // Stamps the package on arrival (0 before any key), reads the header and builds the body
    // from the frame's own bytes. False when the header is short, the body runs past the
    // input, or deciphering fails; the package then keeps its header and has no body.
    bool unPack(const QByteArray &input, const std::shared_ptr<BasePackage> &package) override;
    // A block's payload goes from the buffer into one of the kept payload buffers, deciphered
    // there in place: no frame copy, no deciphered copy of the body. Every other frame, and a
    // block whose lengths the kept buffers or the cipher do not suit, is NotTaken, so it is
    // read exactly as unPack reads it.
    BlockResult unPackBlock(const ReceiveBuffer &buffer, qint64 frameSize,
                            const std::shared_ptr<BasePackage> &package) override;

    // The body factory, on the bytes of one body.
    static AdaptPackageFactory::Result createAdaptPackage(ProtocolType headerType, const QByteArray &body)
    {
        return AdaptPackageFactory::createAdaptPackage(headerType, body);
    }

    // Kept payload buffers of received file blocks: the blocks a sender of this library keeps
    // unacknowledged on a connection, so those on their way to the disk never need fresh pages
    // (a fresh buffer for each block beyond them left the heap grown by as many). An
    // enciphered block is deciphered in its buffer, padding and all.
    static constexpr int kKeptBlockBuffers = Counts::SenderConnectionWindow;
    static constexpr qint64 kBlockBufferBytes = Sizes::ReceivedBlockBufferBytes + CipherPaddingMaxBytes;
    int keptBlockBufferCount() const { return m_blockBuffers.keptCount(); }

private:
    CodecHelper m_helper;
    BufferPool m_blockBuffers;
};

} // namespace Nearfield
