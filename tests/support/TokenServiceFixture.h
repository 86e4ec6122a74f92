#pragma once

#include "HttpTestServer.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QSettings>
#include <QVariantMap>
#include <QString>

#include <openssl/evp.h>
#include <openssl/hmac.h>

// Values and checks shared by the token service tests; the signature is recomputed here with
// OpenSSL, apart from the library's own code.
namespace TokenServiceFixture {

inline const QString accessId = QStringLiteral("a1b2c3d4e5f60718");
inline const QString signingKey = QStringLiteral("00112233445566778899aabbccddeeff");
inline const QString testAccessId = QStringLiteral("ffeeddccbbaa9988");
inline const QString testSigningKey = QStringLiteral("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
inline const QString sessionId = QStringLiteral("session-7f3a9c21b4");
inline const QString deviceId = QStringLiteral("device-under-test");

inline QByteArray expectedAuthorization(const QString &id, const QString &key, const QByteArray &path,
                                        const QByteArray &date)
{
    const QByteArray toSign = ("get&" + path + '&' + date + "&application/json&zef-pc").toLower();
    const QByteArray keyBytes = key.toUtf8();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    HMAC(EVP_sha1(), keyBytes.constData(), keyBytes.size(), reinterpret_cast<const unsigned char *>(toSign.constData()),
         size_t(toSign.size()), digest, &digestLength);
    static const char hex[] = "0123456789abcdef";
    QByteArray hexText;
    for (unsigned int i = 0; i < digestLength; ++i) {
        hexText.append(hex[digest[i] >> 4]);
        hexText.append(hex[digest[i] & 0xf]);
    }
    unsigned char encoded[128] = {};
    const int encodedLength
        = EVP_EncodeBlock(encoded, reinterpret_cast<const unsigned char *>(hexText.constData()), hexText.size());
    return "ZEF:" + id.toUtf8() + ':' + QByteArray(reinterpret_cast<const char *>(encoded), encodedLength);
}

// Every setting the token service delegate reads, pointing at baseUrl.
inline QVariantMap settings(const QString &baseUrl)
{
    return {{"TokenServiceUrl", baseUrl},
            {"TokenServiceAccessId", accessId},
            {"TokenServiceSigningKey", signingKey},
            {"TokenServiceTestAccessId", testAccessId},
            {"TokenServiceTestSigningKey", testSigningKey},
            {"DeviceId", deviceId}};
}

// Keeps this machine's cloud settings (the test-environment flag) out of reach; call before
// any QSettings exists.
inline void isolateUserSettings(const QString &dir)
{
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir);
}

// The date form of HTTP, in English.
inline bool isHttpDate(const QByteArray &date)
{
    static const QRegularExpression form(QStringLiteral(
        "^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} "
        "\\d\\d:\\d\\d:\\d\\d GMT$"));
    return form.match(QString::fromUtf8(date)).hasMatch();
}

inline QByteArray grantBody(const QByteArray &token)
{
    return "{\"code\":0,\"msg\":\"ok\",\"token\":\"" + token
        + "\",\"secret_key\":\"5ecret5ecret5ecret5ecret5ecret5e\",\"expire\":7200000,"
          "\"timestamp\":1767000000123,\"type\":1}";
}

} // namespace TokenServiceFixture
