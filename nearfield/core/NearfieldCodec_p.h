#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

#include <functional>

namespace Nearfield {

// A payload cipher: input bytes, their length, the key text, the output; true on success.
// Every one answers false for a null input, a length of zero or below, or a null output.
using CodecFunction = std::function<bool(const char *input, int length, const QString &key, QByteArray *output)>;

// AES-ECB with PKCS #7 padding; the key is the text's UTF-8 bytes (16, 24 or 32 of them).
// Encryption empties the output when it fails; decryption leaves it as it was.
bool aesEcbEncrypt(const char *input, int length, const QString &key, QByteArray *output);
bool aesEcbDecrypt(const char *input, int length, const QString &key, QByteArray *output);

// DES-EDE3-ECB with PKCS #7 padding. The key bytes are the text's UTF-16 little-endian units
// cut to as many bytes as the text has characters, so only 24-character texts give a usable
// key, and of those only the first 12 characters count. Peers derive the key the same way.
bool tripleDesEcbEncrypt(const char *input, int length, const QString &key, QByteArray *output);
bool tripleDesEcbDecrypt(const char *input, int length, const QString &key, QByteArray *output);

// RC4 from the start of the key stream, keyed by the text's Latin-1 bytes; an empty key fails.
// Both directions are the same operation; the output becomes as long as the input.
bool rc4PackCodec(const char *input, int length, const QString &key, QByteArray *output);
bool rc4UnpackCodec(const char *input, int length, const QString &key, QByteArray *output);

// Codec ids as tokens carry them.
enum CodecId {
    CodecAesEcb = 1,
    CodecTripleDesEcb = 2,
    CodecRc4 = 3,
};

// Id to cipher, the encrypting functions for packing and the decrypting ones for unpacking.
QMap<int, CodecFunction> packCodecTable();
QMap<int, CodecFunction> unpackCodecTable();

// One of those ciphers with its key already scheduled, for a connection that runs every
// payload under one key: the same answers as the function with that key, without building
// the key schedule on each call. Not for two threads at once.
using KeyedCodec = std::function<bool(const char *input, int length, QByteArray *output)>;
// Empty when the key cannot key the cipher.
using KeyedCodecMaker = std::function<KeyedCodec(const QString &key)>;

// The same ids and ciphers as the tables above, keyed once.
QMap<int, KeyedCodecMaker> packKeyedCodecTable();
QMap<int, KeyedCodecMaker> unpackKeyedCodecTable();

// A decrypting cipher keyed once that works in place on a payload held in two pieces, head then
// rest, as if they were one: head a whole number of the cipher's blocks, rest the remainder,
// whose padding is checked and left out. Answers how many plain bytes rest holds, or -1 when
// the payload does not decipher (rest is then of no use). With a null rest only head is
// deciphered (answering 0), so a caller can look at a payload's start before it reads the rest.
// Same plain bytes as the unpack table's cipher on the whole, without a buffer of its own.
using KeyedSplitDecipher = std::function<int(char *head, int headLength, char *rest, int restLength)>;
using KeyedSplitDecipherMaker = std::function<KeyedSplitDecipher(const QString &key)>;
QMap<int, KeyedSplitDecipherMaker> unpackSplitKeyedCodecTable();

// An encrypting cipher keyed once that works in place: the length plain bytes at data become
// the cipher text, padding included, which must fit capacity. Answers the cipher text's
// length, or -1 (data untouched) when it does not fit. Same bytes as the pack table's cipher.
using KeyedInPlaceEncipher = std::function<int(char *data, int length, int capacity)>;
using KeyedInPlaceEncipherMaker = std::function<KeyedInPlaceEncipher(const QString &key)>;
QMap<int, KeyedInPlaceEncipherMaker> packInPlaceKeyedCodecTable();

} // namespace Nearfield
