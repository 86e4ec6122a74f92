#pragma once

#include "nearfield/connection/TokenCacheManager.h"
#include "nearfield/connection/TokenInfo.h"

#include <QMap>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace Nearfield {

class IAuthHandlerDelegate;

// Asks a channel's delegate for tokens, one request of each kind at a time, and brings every
// answer back to its own (the main) thread. Made by create: the delegate's callbacks hold it
// weakly, and one that answers on a worker thread may hold the last reference there.
class NearAuthRequester : public QObject, public std::enable_shared_from_this<NearAuthRequester>
{
    Q_OBJECT
public:
    // The process's token cache; the name older callers use.
    using TokenCacheManager = Nearfield::TokenCacheManager;

    // A host's delegate comes as a non-owning shared pointer; the registry keeps it alive.
    // Deleted through the event loop of the thread that made it.
    static std::shared_ptr<NearAuthRequester> create(std::shared_ptr<IAuthHandlerDelegate> delegate);
    ~NearAuthRequester() override;

    // useCache false asks the delegate even when the cache holds a token: after the peer
    // refused the cached one, offering it again would only be refused again.
    void requestAuth(bool useCache = true);
    void requestCheckAuth(const QString &token);

    TokenInfo getTokenInfo() const { return m_tokenInfo; }
    void setTokenInfo(const TokenInfo &info) { m_tokenInfo = info; }

    static void parseTokenInfo(const QMap<QString, QVariant> &reply, TokenInfo *info)
    {
        Nearfield::parseTokenInfo(reply, info);
    }

Q_SIGNALS:
    void authReady(TokenInfo info, bool ok);
    void authCheckReady(TokenInfo info, bool ok);
    // Private: only the delegate's callbacks emit them, from whatever thread they run on.
    void safeAuthReady(bool ok, TokenInfo info, bool fromServer, QPrivateSignal);
    void safeAuthCheckReady(bool ok, TokenInfo info, bool fromServer, QPrivateSignal);

private Q_SLOTS:
    void onSafeAuthReady(bool ok, TokenInfo info, bool fromServer);
    void onSafeAuthCheckReady(bool ok, TokenInfo info, bool fromServer);

private:
    explicit NearAuthRequester(std::shared_ptr<IAuthHandlerDelegate> delegate);

    // Only delegates that allow the cache feed it.
    bool cacheAllowed() const;

    std::shared_ptr<IAuthHandlerDelegate> m_delegate;
    TokenInfo m_tokenInfo;
    bool m_requestingToken = false;
    bool m_requestingCheck = false;
};

} // namespace Nearfield
