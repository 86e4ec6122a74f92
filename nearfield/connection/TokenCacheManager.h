#pragma once

#include "nearfield/connection/TokenInfo.h"
#include "platform/zentrix/KSingleton.h"

#include <QElapsedTimer>
#include <QMap>
#include <QString>

#include <functional>

namespace Nearfield {

// Tokens that the token service issued or confirmed, for the whole process, reached through
// the host's registry. Main thread only, no lock; entries are never removed.
class TokenCacheManager : public zentrix::KSingleton
{
    Q_OBJECT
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
    Clock monotonicClock() const;

    QMap<QString, TokenInfo> m_tokens;
    QMap<QString, TimeRecord> m_times;
    QString m_currentToken;
    QElapsedTimer m_started; // the default clock's origin
    Clock m_clock;
};

} // namespace Nearfield
