#include "nearfield/transfer/Md5Digest.h"

// The low-level interface runs the same assembly as EVP's MD5, without the provider that EVP
// loads on its first use (about 2 MB more per process); OpenSSL 3 only marks it deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

namespace Nearfield {

Md5Digest::Md5Digest()
    : state(std::make_unique<MD5_CTX>())
{
    reset();
}

Md5Digest::~Md5Digest() = default;

void Md5Digest::reset()
{
    MD5_Init(state.get());
}

void Md5Digest::addData(const char *data, std::size_t length)
{
    if (length > 0)
        MD5_Update(state.get(), data, length);
}

QString Md5Digest::hex() const
{
    // Finishing ends a state, so a copy finishes and this one may go on.
    MD5_CTX copy = *state;
    unsigned char value[MD5_DIGEST_LENGTH];
    MD5_Final(value, &copy);
    return QString::fromLatin1(
        QByteArray::fromRawData(reinterpret_cast<const char *>(value), MD5_DIGEST_LENGTH).toHex());
}

QString Md5Digest::hexOf(const QByteArray &bytes)
{
    Md5Digest digest;
    digest.addData(bytes);
    return digest.hex();
}

} // namespace Nearfield
