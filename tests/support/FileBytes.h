#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>

// Reproducible file contents that no block boundary repeats (xorshift), and their digests.
inline QByteArray patternBytes(qint64 size, int seed = 1)
{
    QByteArray bytes(int(size), Qt::Uninitialized);
    quint32 x = 2463534242u + quint32(seed);
    for (int i = 0; i < bytes.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = char(x);
    }
    return bytes;
}

inline QString md5Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// The digest of check type 1, written from the rule and not from the library's code, so that a
// mistake in one is not repeated in the other: a file of at most 1024000 bytes is hashed whole;
// a larger one is hashed as its first 512000 bytes followed by its last 512000 bytes. The
// numbers are spelled here on purpose: they are fixed by the wire, not by the block size.
inline QString partialMd5Hex(const QByteArray &bytes)
{
    if (bytes.size() <= 1024000)
        return md5Hex(bytes);
    QCryptographicHash md5(QCryptographicHash::Md5);
    md5.addData(bytes.constData(), 512000);
    md5.addData(bytes.constData() + bytes.size() - 512000, 512000);
    return QString::fromLatin1(md5.result().toHex());
}
