#include "nearfield/connection/NearfieldUnPackProcesser.h"

#include "nearfield/connection/NearfieldPackage.h"
#include "nearfield/core/NearfieldLog_p.h"

#include <QDataStream>

#include <algorithm>

namespace Nearfield {

NearfieldUnPackProcesser::NearfieldUnPackProcesser(CodecHelper::Clock clock)
    : m_helper(0, unpackKeyedCodecTable(), std::move(clock))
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

    QDataStream stream(input);
    if (!nearPackage->readHeader(stream)) {
        NF_LOG(QStringLiteral("header short: %1 bytes").arg(input.size()));
        return false;
    }
    const qint64 bodyLength = nearPackage->getBodyLength();
    if (bodyLength < 1)
        return true;

    // The body starts where the header reader left off, for enciphered and plain bodies alike,
    // and must lie inside the input: a peer's lengths never make us read past its frame.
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

} // namespace Nearfield
