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

// The digest of check type 1: the first and last 512000 bytes of a file above 1024000 bytes.
inline QString partialMd5Hex(const QByteArray &bytes)
{
    const int part = 512000;
    return bytes.size() <= 2 * part ? md5Hex(bytes) : md5Hex(bytes.left(part) + bytes.right(part));
}
