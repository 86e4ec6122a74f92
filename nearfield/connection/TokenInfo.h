#pragma once

#include <QMap>
#include <QMetaType>
#include <QString>
#include <QVariant>

namespace Nearfield {

// A token as its issuer granted it; copied by value, also across threads.
struct TokenInfo
{
    int code = 0;
    QString msg;
    QString token;
    QString secretKey;
    qint64 expire = 0;    // ms, counted from when the token was cached or handed to the cipher
    qint64 timestamp = 0; // issuer's clock in ms since the epoch
    int type = 0;         // payload cipher: 1 AES-ECB, 2 triple-DES-ECB, 3 RC4
};

// Fills a record from a delegate's reply map; missing keys give 0 or an empty string.
void parseTokenInfo(const QMap<QString, QVariant> &reply, TokenInfo *info);

// Under "TokenInfo" (what the signals spell) and "Nearfield::TokenInfo".
void registerTokenInfoMetaType();

} // namespace Nearfield

Q_DECLARE_METATYPE(Nearfield::TokenInfo)
