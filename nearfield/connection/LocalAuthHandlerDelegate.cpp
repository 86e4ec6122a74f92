#include "nearfield/connection/LocalAuthHandlerDelegate.h"

#include "nearfield/core/NearDataCacheManager_p.h"
#include "nearfield/core/NearfieldKeys_p.h"
#include "nearfield/core/NearfieldLog_p.h"

#include <QDateTime>

namespace Nearfield {

std::shared_ptr<LocalAuthHandlerDelegate> LocalAuthHandlerDelegate::create()
{
    NearDataCacheManager *settings = NearDataCacheManager::instance();
    const QString token = settings->value(Keys::LocalAuthToken).toString();
    const QString secretKey = settings->value(Keys::LocalAuthSecretKey).toString();
    if (token.isEmpty() || secretKey.isEmpty())
        return {};
    if (token.size() != tokenLength || secretKey.size() != secretKeyLength) {
        // Lengths only: the values themselves never reach the log.
        NF_LOG(QStringLiteral("local auth settings invalid, token length = %1, secret key length = %2")
                   .arg(token.size())
                   .arg(secretKey.size()));
        return {};
    }
    return std::shared_ptr<LocalAuthHandlerDelegate>(new LocalAuthHandlerDelegate(token, secretKey));
}

LocalAuthHandlerDelegate::LocalAuthHandlerDelegate(const QString &token, const QString &secretKey)
    : m_token(token)
    , m_secretKey(secretKey)
{
}

QMap<QString, QVariant> LocalAuthHandlerDelegate::grant() const
{
    QMap<QString, QVariant> map;
    map.insert(Keys::Type, 1);
    map.insert(Keys::Code, 0);
    map.insert(Keys::Expire, grantValidityMs);
    map.insert(Keys::Timestamp, QDateTime::currentMSecsSinceEpoch());
    map.insert(Keys::Msg, QString());
    map.insert(Keys::SecretKey, m_secretKey.toUtf8());
    map.insert(Keys::Token, m_token);
    return map;
}

void LocalAuthHandlerDelegate::requestToken(const Callback &callback)
{
    if (callback)
        callback(true, grant());
}

void LocalAuthHandlerDelegate::requestSecret(const QString &token, const Callback &callback)
{
    if (!callback)
        return;
    if (tokensMatch(m_token, token)) {
        callback(true, grant());
        return;
    }
    QMap<QString, QVariant> refusal;
    refusal.insert(Keys::Code, 1);
    refusal.insert(Keys::Msg, Keys::WrongToken);
    callback(false, refusal);
}

bool LocalAuthHandlerDelegate::tokensMatch(const QString &localToken, const QString &peerToken)
{
    const QByteArray local = localToken.toCaseFolded().toUtf8();
    const QByteArray peer = peerToken.toCaseFolded().toUtf8();
    if (local.isEmpty())
        return false;
    // Every byte of the local token is looked at whatever the peer sent; only the (public)
    // length of the local token shows in the timing.
    unsigned difference = unsigned(local.size() ^ peer.size());
    const int peerSize = peer.size();
    for (int i = 0; i < local.size(); ++i) {
        const char other = peerSize > 0 ? peer.at(i % peerSize) : char(0);
        difference |= unsigned(uchar(local.at(i)) ^ uchar(other));
    }
    return difference == 0;
}

} // namespace Nearfield
