#include "nearfield/core/NearfieldAesCbc_p.h"

#include "nearfield/core/NearDataCacheManager_p.h"
#include "nearfield/core/NearfieldKeys_p.h"
#include "nearfield/core/NearfieldLog_p.h"

// AES_cbc_encrypt is the form the peers were built against; OpenSSL 3 only marks it deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>

#include <atomic>
#include <cstring>

namespace Nearfield {

namespace {

constexpr int kBlockSize = 16;
constexpr int kMaxKeyBytes = 268435455;
constexpr int kDiscoverKeyBytes = 32;
constexpr int kDiscoverIvBytes = 16;

bool validKeyAndIv(const QByteArray &key, const QByteArray &iv)
{
    if (key.isEmpty() || key.size() > kMaxKeyBytes)
        return false;
    const int bits = key.size() * 8;
    if (bits != 128 && bits != 192 && bits != 256)
        return false;
    return !iv.isEmpty() && iv.size() <= kBlockSize;
}

void ivBlock(const QByteArray &iv, unsigned char *block)
{
    std::memset(block, 0, kBlockSize);
    std::memcpy(block, iv.constData(), size_t(iv.size()));
}

const unsigned char *asBytes(const QByteArray &bytes)
{
    return reinterpret_cast<const unsigned char *>(bytes.constData());
}

// Set while the missing key has been reported, so a discovery loop logs it only once.
std::atomic<bool> s_missingKeyLogged{false};

// Runs the cipher with the configured pair; *reportMissing becomes true when the pair is
// missing and that has not been reported since it was last present.
QByteArray withDiscoverKey(const QByteArray &input,
                           bool (*cipher)(const QByteArray &, const QByteArray &, const QByteArray &, QByteArray *),
                           bool *reportMissing)
{
    const NearDataCacheManager *settings = NearDataCacheManager::instance();
    const QByteArray key = settings->value(Keys::DiscoverDataKey).toByteArray();
    const QByteArray iv = settings->value(Keys::DiscoverDataIv).toByteArray();
    if (key.size() != kDiscoverKeyBytes || iv.size() != kDiscoverIvBytes) {
        *reportMissing = !s_missingKeyLogged.exchange(true);
        return QByteArray();
    }
    s_missingKeyLogged.store(false);
    QByteArray result;
    if (!cipher(key, iv, input, &result))
        return QByteArray();
    return result;
}

} // namespace

bool aesCbcEncryptBase64(const QByteArray &key, const QByteArray &iv, const QByteArray &plain, QByteArray *output)
{
    if (!output || !validKeyAndIv(key, iv) || plain.isEmpty())
        return false;
    AES_KEY aesKey;
    if (AES_set_encrypt_key(asBytes(key), key.size() * 8, &aesKey) != 0)
        return false;
    unsigned char block[kBlockSize];
    ivBlock(iv, block);

    // 1 to 16 bytes of padding, each holding the padding length.
    const int padding = kBlockSize - plain.size() % kBlockSize;
    QByteArray padded = plain;
    padded.append(padding, char(padding));
    QByteArray cipher(padded.size(), Qt::Uninitialized);
    AES_cbc_encrypt(asBytes(padded), reinterpret_cast<unsigned char *>(cipher.data()), size_t(padded.size()),
                    &aesKey, block, AES_ENCRYPT);
    *output = cipher.toBase64();
    return true;
}

bool aesCbcDecryptBase64(const QByteArray &key, const QByteArray &iv, const QByteArray &base64, QByteArray *output)
{
    if (!output || !validKeyAndIv(key, iv))
        return false;
    const QByteArray cipher = QByteArray::fromBase64(base64);
    // A partial block would make the cipher read past the input.
    if (cipher.isEmpty() || cipher.size() % kBlockSize != 0)
        return false;
    AES_KEY aesKey;
    if (AES_set_decrypt_key(asBytes(key), key.size() * 8, &aesKey) != 0)
        return false;
    unsigned char block[kBlockSize];
    ivBlock(iv, block);

    QByteArray plain(cipher.size(), Qt::Uninitialized);
    AES_cbc_encrypt(asBytes(cipher), reinterpret_cast<unsigned char *>(plain.data()), size_t(cipher.size()),
                    &aesKey, block, AES_DECRYPT);
    const int padding = static_cast<unsigned char>(plain.at(plain.size() - 1));
    if (padding < 1 || padding > kBlockSize)
        return false;
    for (int i = plain.size() - padding; i < plain.size(); ++i) {
        if (static_cast<unsigned char>(plain.at(i)) != padding)
            return false;
    }
    plain.chop(padding);
    *output = plain;
    return true;
}

QByteArray encryptWithBuiltinKey(const QByteArray &plain)
{
    bool reportMissing = false;
    const QByteArray result = withDiscoverKey(plain, aesCbcEncryptBase64, &reportMissing);
    if (reportMissing)
        NF_LOG(QStringLiteral("discover data key is not configured"));
    return result;
}

QByteArray decryptWithBuiltinKey(const QByteArray &base64)
{
    bool reportMissing = false;
    const QByteArray result = withDiscoverKey(base64, aesCbcDecryptBase64, &reportMissing);
    if (reportMissing)
        NF_LOG(QStringLiteral("discover data key is not configured"));
    return result;
}

} // namespace Nearfield
