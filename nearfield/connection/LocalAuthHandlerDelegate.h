#pragma once

#include "nearfield/core/IAuthHandlerDelegate.h"

#include <QString>

#include <memory>

namespace Nearfield {

// Admits peers without a server: every device of a deployment holds the same token and
// secret key, taken from the settings "LocalAuthToken" and "LocalAuthSecretKey".
class LocalAuthHandlerDelegate : public IAuthHandlerDelegate
{
public:
    static constexpr int tokenLength = 16;
    // The payload cipher of type 1 is AES-256: 32 characters of key.
    static constexpr int secretKeyLength = 32;
    static constexpr qint64 grantValidityMs = 86400000;

    // Empty when the settings are missing or not of the lengths above: auth type 3 then has
    // no delegate.
    static std::shared_ptr<LocalAuthHandlerDelegate> create();

    void requestToken(const Callback &callback) override;
    void requestSecret(const QString &token, const Callback &callback) override;
    bool canUseTokenCache() override { return false; }

    // Constant time over the local token, ignoring case.
    static bool tokensMatch(const QString &localToken, const QString &peerToken);

private:
    LocalAuthHandlerDelegate(const QString &token, const QString &secretKey);

    QMap<QString, QVariant> grant() const;

    QString m_token;
    QString m_secretKey;
};

} // namespace Nearfield
