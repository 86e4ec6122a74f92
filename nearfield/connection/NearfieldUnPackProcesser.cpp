#include "nearfield/connection/NearfieldUnPackProcesser.h"

#include "nearfield/connection/BlockAdaptDataPackage.h"
#include "nearfield/connection/NearfieldPackage.h"
#include "nearfield/connection/ReceiveBuffer.h"
#include "nearfield/core/NearfieldLog_p.h"

#include <QDataStream>

#include <algorithm>

namespace Nearfield {

NearfieldUnPackProcesser::NearfieldUnPackProcesser(CodecHelper::Clock clock)
    : m_helper(0, unpackKeyedCodecTable(), std::move(clock), {unpackSplitKeyedCodecTable(), {}})
    , m_blockBuffers(kKeptBlockBuffers, kBlockBufferBytes)
{
}

NearfieldUnPackProcesser::~NearfieldUnPackProcesser() = default;

void NearfieldUnPackProcesser::setKey(const TokenInfo &token)
{
    m_helper.setKey(token);
}

bool NearfieldUnPackProcesser::unPack(const QByteArray &input, const std::shared_ptr<BasePackage> &package)
{
    if (!package) {
        NF_LOG(QStringLiteral("package is null"));
        return false;
    }
    auto nearPackage = std::dynamic_pointer_cast<NearfieldPackage>(package);
    if (!nearPackage) {
        NF_LOG(QStringLiteral("nearpack is null"));
        return false;
    }
    nearPackage->setReceiveTime(m_helper.receiveTime());
    nearPackage->setAdaptPackage(nullptr);

    if (!nearPackage->readHeader(input.constData(), input.size())) {
        NF_LOG(QStringLiteral("header short: %1 bytes").arg(input.size()));
        return false;
    }
    const qint64 bodyLength = nearPackage->getBodyLength();
    if (bodyLength < 1)
        return true;

    // The body starts after the header's stated length (at least the fixed header), for
    // enciphered and plain bodies alike, and must lie inside the input: a peer's lengths never
    // make us read past its frame.
    const qint64 bodyStart = std::max<qint64>(PackageHeaderLength, nearPackage->getHeaderLength());
    if (bodyStart + bodyLength > input.size()) {
        NF_LOG(QStringLiteral("body length %1 past frame of %2 bytes").arg(bodyLength).arg(input.size()));
        return false;
    }
    const char *bodyBytes = input.constData() + bodyStart;

    QByteArray body;
    if (nearPackage->isEncrypted()) {
        if (!m_helper.codec(bodyBytes, int(bodyLength), &body)) {
            NF_LOG(QStringLiteral("decrypt pack data failed"));
            return false;
        }
    } else {
        // Read in place; input outlives the body's stream.
        body = QByteArray::fromRawData(bodyBytes, int(bodyLength));
    }
    nearPackage->setAdaptPackage(
        AdaptPackageFactory::createAdaptPackage(nearPackage->getHeaderType(), body, &m_blockBuffers).body);
    return true;
}

UnPackProcesser::BlockResult NearfieldUnPackProcesser::unPackBlock(const ReceiveBuffer &buffer, qint64 frameSize,
                                                                    const std::shared_ptr<BasePackage> &package)
{
    constexpr qint64 headBytes = PackageHeaderLength + BlockBodyHeaderSize;
    auto nearPackage = std::dynamic_pointer_cast<NearfieldPackage>(package);
    // A block's payload follows the frame header and the block's body header; a body of the
    // head alone, or a payload larger than a kept buffer, goes the ordinary way.
    const qint64 restLength = frameSize - headBytes;
    if (!nearPackage || restLength <= 0 || restLength > m_blockBuffers.bufferSize())
        return BlockResult::NotTaken;
    char start[headBytes];
    if (buffer.peek(0, start, headBytes) != headBytes)
        return BlockResult::NotTaken;
    if (!nearPackage->readHeader(start, PackageHeaderLength) || nearPackage->getHeaderType() != ProtocolType::Common
        || PackageHeaderLength + qint64(nearPackage->getBodyLength()) != frameSize)
        return BlockResult::NotTaken;
    const bool encrypted = nearPackage->isEncrypted();
    char head[BlockBodyHeaderSize];
    std::copy(start + PackageHeaderLength, start + headBytes, head);
    // Deciphered on a copy first: what the head says decides whether the rest is read here.
    if (encrypted && m_helper.decipherInPlace(head, BlockBodyHeaderSize, nullptr, 0) < 0)
        return BlockResult::NotTaken;
    qint32 payloadLength = 0;
    std::shared_ptr<BlockAdaptDataPackage> body =
        AdaptPackageFactory::createBlockHead(head, BlockBodyHeaderSize + restLength, &payloadLength);
    if (!body || payloadLength <= 0)
        return BlockResult::NotTaken;

    nearPackage->setReceiveTime(m_helper.receiveTime());
    nearPackage->setAdaptPackage(nullptr);
    // Enciphered, the rest is the payload and its padding; plain, the payload alone is read.
    QByteArray &payload = m_blockBuffers.acquire(encrypted ? restLength : payloadLength);
    if (buffer.peek(headBytes, payload.data(), payload.size()) != payload.size())
        return BlockResult::Failed;
    if (encrypted) {
        std::copy(start + PackageHeaderLength, start + headBytes, head);
        const int plainRest = m_helper.decipherInPlace(head, BlockBodyHeaderSize, payload.data(), int(restLength));
        if (plainRest < 0) {
            NF_LOG(QStringLiteral("decrypt pack data failed"));
            return BlockResult::Failed;
        }
        // The padding may leave less than the head said: the body is unusable, as unPack finds.
        if (payloadLength > plainRest)
            return BlockResult::Unpacked;
        payload.resize(payloadLength);
    }
    body->setData(payload);
    nearPackage->setAdaptPackage(body);
    return BlockResult::Unpacked;
}

} // namespace Nearfield
