#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <memory>

struct MD5state_st;

namespace Nearfield {

// A running MD5 over OpenSSL's: the same values as QCryptographicHash's, in about a tenth less
// time for the megabyte of a partial digest. Used on one thread at a time.
class Md5Digest
{
public:
    Md5Digest();
    ~Md5Digest();

    Md5Digest(const Md5Digest &) = delete;
    Md5Digest &operator=(const Md5Digest &) = delete;

    void addData(const char *data, std::size_t length);
    void addData(const QByteArray &bytes) { addData(bytes.constData(), std::size_t(bytes.size())); }
    // Starts over with no bytes.
    void reset();
    // 32 lower-case hexadecimal characters of the bytes added so far; the digest may go on.
    QString hex() const;

    static QString hexOf(const QByteArray &bytes);

private:
    std::unique_ptr<MD5state_st> state;
};

} // namespace Nearfield
