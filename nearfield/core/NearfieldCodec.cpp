#include "nearfield/core/NearfieldCodec_p.h"

// The low-level RC4 interface is what peers speak; OpenSSL 3 only marks it deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rc4.h>

#include <cryptopp/aes.h>
#include <cryptopp/des.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>

#include <exception>
#include <limits>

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

// Runs the whole input through one direction of an ECB cipher with PKCS padding. The output
// is written only on success; any failure of the cipher library (key length, a partial block,
// a bad padding) is answered with false.
template <typename Transformation>
bool runEcb(const char *input, int length, const QByteArray &key, int capacity, QByteArray *output)
{
    try {
        Transformation transformation;
        transformation.SetKey(asBytes(key.constData()), size_t(key.size()));
        QByteArray result(capacity, Qt::Uninitialized);
        auto *sink = new CryptoPP::ArraySink(reinterpret_cast<CryptoPP::byte *>(result.data()), size_t(capacity));
        CryptoPP::StringSource source(asBytes(input), size_t(length), true,
            new CryptoPP::StreamTransformationFilter(transformation, sink,
                CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING));
        result.truncate(int(sink->TotalPutLength()));
        *output = result;
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

template <typename Cipher>
bool ecbEncrypt(const char *input, int length, const QByteArray &key, QByteArray *output)
{
    if (!input || length <= 0 || !output)
        return false;
    // PKCS #7 always adds 1 to a whole block.
    const int block = int(Cipher::BLOCKSIZE);
    if (length > std::numeric_limits<int>::max() - block
        || !runEcb<typename CryptoPP::ECB_Mode<Cipher>::Encryption>(input, length, key,
                                                                     length + block - length % block, output)) {
        output->clear();
        return false;
    }
    return true;
}

template <typename Cipher>
bool ecbDecrypt(const char *input, int length, const QByteArray &key, QByteArray *output)
{
    if (!input || length <= 0 || !output)
        return false;
    return runEcb<typename CryptoPP::ECB_Mode<Cipher>::Decryption>(input, length, key, length, output);
}

bool rc4(const char *input, int length, const QString &key, QByteArray *output)
{
    if (!input || length <= 0 || !output)
        return false;
    // Latin-1 rather than the locale's 8-bit encoding, so both peers derive the same bytes.
    const QByteArray keyBytes = key.toLatin1();
    if (keyBytes.isEmpty())
        return false;
    RC4_KEY state;
    RC4_set_key(&state, keyBytes.size(), reinterpret_cast<const unsigned char *>(keyBytes.constData()));
    QByteArray result(length, Qt::Uninitialized);
    RC4(&state, size_t(length), reinterpret_cast<const unsigned char *>(input),
        reinterpret_cast<unsigned char *>(result.data()));
    *output = result;
    return true;
}

} // namespace

bool aesEcbEncrypt(const char *input, int length, const QString &key, QByteArray *output)
{
    return ecbEncrypt<CryptoPP::AES>(input, length, key.toUtf8(), output);
}

bool aesEcbDecrypt(const char *input, int length, const QString &key, QByteArray *output)
{
    return ecbDecrypt<CryptoPP::AES>(input, length, key.toUtf8(), output);
}

bool tripleDesEcbEncrypt(const char *input, int length, const QString &key, QByteArray *output)
{
    return ecbEncrypt<CryptoPP::DES_EDE3>(input, length, tripleDesKey(key), output);
}

bool tripleDesEcbDecrypt(const char *input, int length, const QString &key, QByteArray *output)
{
    return ecbDecrypt<CryptoPP::DES_EDE3>(input, length, tripleDesKey(key), output);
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

} // namespace Nearfield
