#pragma once

#include "nearfield/connection/CodecHelper.h"
#include "nearfield/connection/PackProcesser.h"
#include "nearfield/connection/TokenInfo.h"

namespace Nearfield {

class AdaptDataPackage;
class NearfieldPackage;

// Packs this protocol's packages, enciphering the body of those marked encrypted.
class NearfieldPackProcesser : public PackProcesser
{
public:
    // A key is given up this long before it expires, so no package leaves with a key the
    // peer may already have dropped.
    static constexpr qint32 KeyValidityMarginMs = 6000;

    explicit NearfieldPackProcesser(CodecHelper::Clock clock = CodecHelper::Clock());
    ~NearfieldPackProcesser() override;

    // False for a token that can never pass isValid (see isTokenUsable); the key is kept
    // all the same.
    bool setKey(const TokenInfo &token);
    // A token that lives no longer than the margin is unusable: the queue would suspend
    // and re-authenticate for ever. The channel reports it as a token failure.
    static bool isTokenUsable(const TokenInfo &token);

    bool isValid() override;
    // False as well for a frame larger than a receive buffer, which no peer could take.
    bool pack(const std::shared_ptr<BasePackage> &package, QByteArray &output) override;

private:
    // An enciphered body that fits a receive buffer with its padding, in output itself.
    bool packEncipheredInPlace(const NearfieldPackage &package, const AdaptDataPackage &body, qint64 bodySize,
                               QByteArray &output);

    CodecHelper m_helper;
};

} // namespace Nearfield
