#include "nearfield/connection/NearfieldPackProcesser.h"

#include "nearfield/connection/AdaptDataPackage.h"
#include "nearfield/connection/NearfieldPackage.h"
#include "nearfield/core/NearfieldLog_p.h"

#include <cstring>

namespace Nearfield {

namespace {

// No receiver can take a frame larger than its receive buffer: it drops the connection
// instead, and every other package on it with it.
bool fitsReceiveBuffer(qint64 bodyLength)
{
    if (PackageHeaderLength + bodyLength <= ReceiveBufferSize)
        return true;
    NF_LOG(QStringLiteral("frame size %1 above %2").arg(PackageHeaderLength + bodyLength).arg(ReceiveBufferSize));
    return false;
}

} // namespace

NearfieldPackProcesser::NearfieldPackProcesser(CodecHelper::Clock clock)
    : m_helper(KeyValidityMarginMs, packKeyedCodecTable(), std::move(clock), {{}, packInPlaceKeyedCodecTable()})
{
}

NearfieldPackProcesser::~NearfieldPackProcesser() = default;

bool NearfieldPackProcesser::setKey(const TokenInfo &token)
{
    m_helper.setKey(token);
    if (isTokenUsable(token))
        return true;
    NF_LOG(QStringLiteral("token expire %1 ms not above margin %2 ms").arg(token.expire).arg(KeyValidityMarginMs));
    return false;
}

bool NearfieldPackProcesser::isTokenUsable(const TokenInfo &token)
{
    return token.expire > KeyValidityMarginMs;
}

bool NearfieldPackProcesser::isValid()
{
    return m_helper.isValid();
}

bool NearfieldPackProcesser::pack(const std::shared_ptr<BasePackage> &package, QByteArray &output)
{
    // Emptied, not cleared: a buffer the caller reuses keeps its storage.
    output.resize(0);
    if (!package) {
        NF_LOG(QStringLiteral("package is null"));
        return false;
    }
    auto nearPackage = std::dynamic_pointer_cast<NearfieldPackage>(package);
    if (!nearPackage) {
        NF_LOG(QStringLiteral("nearpack is null"));
        return false;
    }

    auto body = std::dynamic_pointer_cast<AdaptDataPackage>(nearPackage->getAdaptPackage());
    // Written in place: a data stream on a byte array makes a buffer device per frame.
    if (!body || body->getAdaptType() == AdaptType::None) {
        output.resize(PackageHeaderLength);
        nearPackage->writeHeader(output.data(), 0);
        return true;
    }

    const qint64 bodySize = body->totalSize();
    if (!nearPackage->isEncrypted()) {
        if (!fitsReceiveBuffer(bodySize))
            return false;
        // Plain bodies are written straight behind the header: one buffer, no copy.
        output.resize(int(PackageHeaderLength + bodySize));
        nearPackage->writeHeader(output.data(), qint32(bodySize));
        body->writeTo(output.data() + PackageHeaderLength);
        return true;
    }

    if (PackageHeaderLength + bodySize + CipherPaddingMaxBytes <= ReceiveBufferSize)
        return packEncipheredInPlace(*nearPackage, *body, bodySize, output);

    QByteArray plain(int(bodySize), Qt::Uninitialized);
    body->writeTo(plain.data());
    QByteArray cipher;
    if (!m_helper.codec(plain.constData(), plain.size(), &cipher)) {
        NF_LOG(QStringLiteral("encrypt pack data faild"));
        return false;
    }
    if (!fitsReceiveBuffer(cipher.size()))
        return false;
    output.resize(PackageHeaderLength + cipher.size());
    nearPackage->writeHeader(output.data(), cipher.size());
    std::memcpy(output.data() + PackageHeaderLength, cipher.constData(), size_t(cipher.size()));
    return true;
}

bool NearfieldPackProcesser::packEncipheredInPlace(const NearfieldPackage &package, const AdaptDataPackage &body,
                                                   qint64 bodySize, QByteArray &output)
{
    // Written behind the header and enciphered where it lies, padding and all: no plain copy
    // and no cipher copy of their own. The header's length is filled in once it is known.
    const qint64 capacity = bodySize + CipherPaddingMaxBytes;
    output.resize(int(PackageHeaderLength + capacity));
    body.writeTo(output.data() + PackageHeaderLength);
    const int cipherSize = m_helper.encipherInPlace(output.data() + PackageHeaderLength, int(bodySize), int(capacity));
    if (cipherSize < 0) {
        output.resize(0);
        NF_LOG(QStringLiteral("encrypt pack data faild"));
        return false;
    }
    output.resize(int(PackageHeaderLength + cipherSize));
    package.writeHeader(output.data(), cipherSize);
    return true;
}

} // namespace Nearfield
