#pragma once

#include "nearfield/core/IAuthHandlerDelegate.h"

#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QString>

#include <memory>

namespace plexor {
class INetworkManager;
class INetworkReply;
} // namespace plexor

namespace Nearfield {

// One request sent to the token service and not yet answered.
struct RequestHandler
{
    IAuthHandlerDelegate::Callback callback;
    QString token; // empty for a token request, the peer's token for a secret request
};

// Asks the web token service, by signed GET requests through the network plug-in, for this
// device's token and for the secret of a peer's token. Main thread only.
class DefaultAuthHandlerDeledate : public QObject, public IAuthHandlerDelegate
{
    Q_OBJECT
public:
    DefaultAuthHandlerDeledate(const QString &sessionId, const QString &userString);
    ~DefaultAuthHandlerDeledate() override;

    void requestToken(const Callback &callback) override;
    void requestSecret(const QString &token, const Callback &callback) override;
    bool canUseTokenCache() override { return true; }

    static QString deviceId();
    std::shared_ptr<plexor::INetworkManager> networkManager();
    void sendRequest(const QString &path, const QMap<QString, QVariant> &params, const QString &token,
                     const Callback &callback);
    // Signed with the credential pair of the active environment.
    static QString makeAuthorization(const QString &path, const QString &date);

    // "Sat, 26 Dec 2026 03:04:05 GMT", English whatever the process locale.
    static QString httpDate(const QDateTime &time);
    // The reply carries the payload secret and the request the login cookie: https only,
    // plain http only to a loopback host.
    static bool isAllowedBaseAddress(const QString &baseAddress);

    int pendingRequestCount() const { return m_pending.size(); }

public Q_SLOTS:
    void onNetworkFinish(plexor::INetworkReply *reply);

private:
    void refuse(const Callback &callback, const QString &message);

    QString m_sessionId;
    QString m_userString;
    std::shared_ptr<plexor::INetworkManager> m_networkManager;
    QMap<qint64, std::shared_ptr<RequestHandler>> m_pending;
};

namespace testing {
// The base address is held for the whole process once found; tests point it elsewhere.
void resetTokenServiceBaseAddress();
} // namespace testing

} // namespace Nearfield
