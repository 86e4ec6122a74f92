#include "nearfield/core/NearfieldCodec_p.h"

// The low-level RC4 interface is what peers speak; OpenSSL 3 only marks it deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rc4.h>

#include <cryptopp/aes.h>
#include <cryptopp/des.h>
#include <cryptopp/modes.h>

#include <cstring>
#include <exception>
#include <limits>
#include <memory>

namespace Nearfield {

namespace {

const CryptoPP::byte *asBytes(const char *data)
{
    return reinterpret_cast<const CryptoPP::byte *>(data);
}

QByteArray tripleDesKey(const QString &key)
{
    // Peers derive the key this way: the UTF-16LE form cut to the character count, not all of it.
    const int size = key.size();
    QByteArray bytes;
    bytes.reserve(size);
    for (int i = 0; bytes.size() < size; ++i) {
        const ushort unit = key.at(i).unicode();
        bytes.append(char(unit & 0xff));
        if (bytes.size() < size)
            bytes.append(char(unit >> 8));
    }
    return bytes;
}

CryptoPP::byte *asBytes(char *data)
{
    return reinterpret_cast<CryptoPP::byte *>(data);
}

// PKCS #7 always adds 1 to a whole block; -1 when that does not fit an int.
int paddedLength(int length, int block)
{
    return length > std::numeric_limits<int>::max() - block ? -1 : length + block - length % block;
}

// An ECB cipher keyed once. Padding is PKCS #7, done here rather than through a filter
// pipeline, which would be built anew for every payload.
template <typename Cipher>
class KeyedEcb
{
public:
    using Encryption = typename CryptoPP::ECB_Mode<Cipher>::Encryption;
    using Decryption = typename CryptoPP::ECB_Mode<Cipher>::Decryption;
    static constexpr int Block = int(Cipher::BLOCKSIZE);

    // Null when the cipher refuses the key (its length).
    template <typename Mode>
    static std::shared_ptr<Mode> keyed(const QByteArray &key)
    {
        try {
            auto mode = std::make_shared<Mode>();
            mode->SetKey(asBytes(key.constData()), size_t(key.size()));
            return mode;
        } catch (const std::exception &) {
            return nullptr;
        }
    }

    static bool encrypt(Encryption &mode, const char *input, int length, QByteArray *output)
    {
        if (!input || length <= 0 || !output)
            return false;
        const int padded = paddedLength(length, Block);
        if (padded < 0) {
            output->clear();
            return false;
        }
        QByteArray result(padded, char(padded - length));
        std::memcpy(result.data(), input, size_t(length));
        mode.ProcessData(asBytes(result.data()), asBytes(result.constData()), size_t(padded));
        *output = result;
        return true;
    }

    // Fails, leaving the output as it was, on a partial block or a padding that does not check.
    static bool decrypt(Decryption &mode, const char *input, int length, QByteArray *output)
    {
        if (!input || length <= 0 || !output || length % Block != 0)
            return false;
        QByteArray result(length, Qt::Uninitialized);
        mode.ProcessData(asBytes(result.data()), asBytes(input), size_t(length));
        const int pad = quint8(result.at(length - 1));
        if (pad < 1 || pad > Block)
            return false;
        for (int i = length - pad; i < length; ++i) {
            if (quint8(result.at(i)) != pad)
                return false;
        }
        result.truncate(length - pad);
        *output = result;
        return true;
    }

    static int encryptInPlace(Encryption &mode, char *data, int length, int capacity)
    {
        const int padded = paddedLength(length, Block);
        if (!data || length <= 0 || padded < 0 || padded > capacity)
            return -1;
        std::memset(data + length, padded - length, size_t(padded - length));
        mode.ProcessData(asBytes(data), asBytes(data), size_t(padded));
        return padded;
    }

    static KeyedInPlaceEncipher inPlaceEncryptor(const QByteArray &key)
    {
        std::shared_ptr<Encryption> mode = keyed<Encryption>(key);
        if (!mode)
            return KeyedInPlaceEncipher();
        return [mode](char *data, int length, int capacity) { return encryptInPlace(*mode, data, length, capacity); };
    }

    // In place; the padding is looked for at the end of rest only.
    static int decryptSplit(Decryption &mode, char *head, int headLength, char *rest, int restLength)
    {
        if (headLength < 0 || headLength % Block != 0 || (headLength > 0 && !head))
            return -1;
        if (headLength > 0)
            mode.ProcessData(asBytes(head), asBytes(head), size_t(headLength));
        if (!rest)
            return 0;
        if (restLength <= 0 || restLength % Block != 0)
            return -1;
        mode.ProcessData(asBytes(rest), asBytes(rest), size_t(restLength));
        const int pad = quint8(rest[restLength - 1]);
        if (pad < 1 || pad > Block)
            return -1;
        for (int i = restLength - pad; i < restLength; ++i) {
            if (quint8(rest[i]) != pad)
                return -1;
        }
        return restLength - pad;
    }

    static KeyedSplitDecipher splitDecryptor(const QByteArray &key)
    {
        std::shared_ptr<Decryption> mode = keyed<Decryption>(key);
        if (!mode)
            return KeyedSplitDecipher();
        return [mode](char *head, int headLength, char *rest, int restLength) {
            return decryptSplit(*mode, head, headLength, rest, restLength);
        };
    }

    static KeyedCodec encryptor(const QByteArray &key)
    {
        std::shared_ptr<Encryption> mode = keyed<Encryption>(key);
        if (!mode)
            return KeyedCodec();
        return [mode](const char *input, int length, QByteArray *output) {
            return encrypt(*mode, input, length, output);
        };
    }

    static KeyedCodec decryptor(const QByteArray &key)
    {
        std::shared_ptr<Decryption> mode = keyed<Decryption>(key);
        if (!mode)
            return KeyedCodec();
        return [mode](const char *input, int length, QByteArray *output) {
            return decrypt(*mode, input, length, output);
        };
    }
};

using KeyedAes = KeyedEcb<CryptoPP::AES>;
using KeyedTripleDes = KeyedEcb<CryptoPP::DES_EDE3>;

// Encryption fails with an empty output when the key does not key the cipher.
bool encryptOnce(const KeyedCodec &keyed, const char *input, int length, QByteArray *output)
{
    if (!input || length <= 0 || !output)
        return false;
    if (!keyed) {
        output->clear();
        return false;
    }
    return keyed(input, length, output);
}

bool decryptOnce(const KeyedCodec &keyed, const char *input, int length, QByteArray *output)
{
    return keyed && keyed(input, length, output);
}

// RC4 keyed once: every payload starts from the start of the key stream, so each call runs a
// copy of the state the key set up.
KeyedCodec rc4Keyed(const QString &key)
{
    // Latin-1 rather than the locale's 8-bit encoding, so both peers derive the same bytes.
    const QByteArray keyBytes = key.toLatin1();
    if (keyBytes.isEmpty())
        return KeyedCodec();
    auto state = std::make_shared<RC4_KEY>();
    RC4_set_key(state.get(), keyBytes.size(), reinterpret_cast<const unsigned char *>(keyBytes.constData()));
    return [state](const char *input, int length, QByteArray *output) {
        if (!input || length <= 0 || !output)
            return false;
        RC4_KEY running = *state;
        QByteArray result(length, Qt::Uninitialized);
        RC4(&running, size_t(length), reinterpret_cast<const unsigned char *>(input),
            reinterpret_cast<unsigned char *>(result.data()));
        *output = result;
        return true;
    };
}

// The key stream runs on from head into rest; a stream cipher has no padding.
KeyedSplitDecipher rc4SplitKeyed(const QString &key)
{
    const QByteArray keyBytes = key.toLatin1();
    if (keyBytes.isEmpty())
        return KeyedSplitDecipher();
    auto state = std::make_shared<RC4_KEY>();
    RC4_set_key(state.get(), keyBytes.size(), reinterpret_cast<const unsigned char *>(keyBytes.constData()));
    return [state](char *head, int headLength, char *rest, int restLength) {
        if (headLength < 0 || (headLength > 0 && !head))
            return -1;
        RC4_KEY running = *state;
        unsigned char *headBytes = reinterpret_cast<unsigned char *>(head);
        if (headLength > 0)
            RC4(&running, size_t(headLength), headBytes, headBytes);
        if (!rest)
            return 0;
        if (restLength <= 0)
            return -1;
        unsigned char *restBytes = reinterpret_cast<unsigned char *>(rest);
        RC4(&running, size_t(restLength), restBytes, restBytes);
        return restLength;
    };
}

KeyedInPlaceEncipher rc4InPlaceKeyed(const QString &key)
{
    const KeyedSplitDecipher split = rc4SplitKeyed(key);
    if (!split)
        return KeyedInPlaceEncipher();
    // Both directions are the same key stream.
    return [split](char *data, int length, int capacity) {
        if (!data || length <= 0 || length > capacity)
            return -1;
        return split(nullptr, 0, data, length);
    };
}

bool rc4(const char *input, int length, const QString &key, QByteArray *output)
{
    if (!input || length <= 0 || !output)
        return false;
    return decryptOnce(rc4Keyed(key), input, length, output);
}

} // namespace

bool aesEcbEncrypt(const char *input, int length, const QString &key, QByteArray *output)
{
    if (!input || length <= 0 || !output)
        return false;
    return encryptOnce(KeyedAes::encryptor(key.toUtf8()), input, length, output);
}

bool aesEcbDecrypt(const char *input, int length, const QString &key, QByteArray *output)
{
    if (!input || length <= 0 || !output)
        return false;
    return decryptOnce(KeyedAes::decryptor(key.toUtf8()), input, length, output);
}

bool tripleDesEcbEncrypt(const char *input, int length, const QString &key, QByteArray *output)
{
    if (!input || length <= 0 || !output)
        return false;
    return encryptOnce(KeyedTripleDes::encryptor(tripleDesKey(key)), input, length, output);
}

bool tripleDesEcbDecrypt(const char *input, int length, const QString &key, QByteArray *output)
{
    if (!input || length <= 0 || !output)
        return false;
    return decryptOnce(KeyedTripleDes::decryptor(tripleDesKey(key)), input, length, output);
}

bool rc4PackCodec(const char *input, int length, const QString &key, QByteArray *output)
{
    return rc4(input, length, key, output);
}

bool rc4UnpackCodec(const char *input, int length, const QString &key, QByteArray *output)
{
    return rc4(input, length, key, output);
}

QMap<int, CodecFunction> packCodecTable()
{
    return {
        {CodecAesEcb, aesEcbEncrypt},
        {CodecTripleDesEcb, tripleDesEcbEncrypt},
        {CodecRc4, rc4PackCodec},
    };
}

QMap<int, CodecFunction> unpackCodecTable()
{
    return {
        {CodecAesEcb, aesEcbDecrypt},
        {CodecTripleDesEcb, tripleDesEcbDecrypt},
        {CodecRc4, rc4UnpackCodec},
    };
}

QMap<int, KeyedCodecMaker> packKeyedCodecTable()
{
    return {
        {CodecAesEcb, [](const QString &key) { return KeyedAes::encryptor(key.toUtf8()); }},
        {CodecTripleDesEcb, [](const QString &key) { return KeyedTripleDes::encryptor(tripleDesKey(key)); }},
        {CodecRc4, rc4Keyed},
    };
}

QMap<int, KeyedCodecMaker> unpackKeyedCodecTable()
{
    return {
        {CodecAesEcb, [](const QString &key) { return KeyedAes::decryptor(key.toUtf8()); }},
        {CodecTripleDesEcb, [](const QString &key) { return KeyedTripleDes::decryptor(tripleDesKey(key)); }},
        {CodecRc4, rc4Keyed},
    };
}

QMap<int, KeyedSplitDecipherMaker> unpackSplitKeyedCodecTable()
{
    return {
        {CodecAesEcb, [](const QString &key) { return KeyedAes::splitDecryptor(key.toUtf8()); }},
        {CodecTripleDesEcb, [](const QString &key) { return KeyedTripleDes::splitDecryptor(tripleDesKey(key)); }},
        {CodecRc4, rc4SplitKeyed},
    };
}

QMap<int, KeyedInPlaceEncipherMaker> packInPlaceKeyedCodecTable()
{
    return {
        {CodecAesEcb, [](const QString &key) { return KeyedAes::inPlaceEncryptor(key.toUtf8()); }},
        {CodecTripleDesEcb, [](const QString &key) { return KeyedTripleDes::inPlaceEncryptor(tripleDesKey(key)); }},
        {CodecRc4, rc4InPlaceKeyed},
    };
}

} // namespace Nearfield
