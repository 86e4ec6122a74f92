#pragma once

#include <QByteArray>

namespace Nearfield {

// AES-CBC with PKCS #7 padding, the cipher text carried as Base64. The key is 16, 24 or 32
// bytes; the IV 1 to 16 bytes, padded with zero bytes to a block. False on any bad argument.
bool aesCbcEncryptBase64(const QByteArray &key, const QByteArray &iv, const QByteArray &plain, QByteArray *output);
// Also false unless the cipher text is a non-zero number of whole blocks ending in a valid
// padding (1 to 16 bytes, each holding the padding length); the output is untouched then.
bool aesCbcDecryptBase64(const QByteArray &key, const QByteArray &iv, const QByteArray &base64, QByteArray *output);

// The two above with the discovery data key and IV from the settings ("DiscoverDataKey",
// 32 bytes, and "DiscoverDataIv", 16 bytes). Empty on failure, and while the pair is not
// configured, which is logged once until it is.
QByteArray encryptWithBuiltinKey(const QByteArray &plain);
QByteArray decryptWithBuiltinKey(const QByteArray &base64);

} // namespace Nearfield
