#pragma once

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
    // Tokens that the token service issued or confirmed, for the whole process. Main thread
    // only, no lock; entries are never removed.
    class TokenCacheManager
    {
    public:
        // Monotonic milliseconds; a seam so tests can move time.
        using Clock = std::function<qint64()>;

        static TokenCacheManager *instance();

        void addTokenCache(const TokenInfo &info);
        // Found only while the token has not expired, so a lapsed token is never offered again.
        bool getValidTokenCache(const QString &token, TokenInfo *info) const;
        bool isTokenExpired(const QString &token) const;
        // Issuer's clock now, as told by the token's timestamp; 0 for an unknown token.
        qint64 getCachedServerTime(const QString &token) const;

        QString currentToken() const { return m_currentToken; }
        void setCurrentToken(const QString &token) { m_currentToken = token; }

        void setClock(Clock clock);

    private:
        TokenCacheManager();

        struct TimeRecord
        {
            qint64 cachedAtMs = 0;
            qint64 expire = 0;
            qint64 timestamp = 0;
        };

        qint64 elapsedSince(const TimeRecord &record) const;

        QMap<QString, TokenInfo> m_tokens;
        QMap<QString, TimeRecord> m_times;
        QString m_currentToken;
        Clock m_clock;
    };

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
