#include "nearfield/connection/TokenCacheManager.h"

#include "nearfield/core/MaskToken_p.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/core/SingletonAccess_p.h"

namespace Nearfield {

namespace {
TokenCacheManager *s_instance = nullptr;
} // namespace

TokenCacheManager::TokenCacheManager()
{
    m_started.start();
    m_clock = monotonicClock();
}

TokenCacheManager::Clock TokenCacheManager::monotonicClock() const
{
    // The registry keeps this object for the life of the process, so the capture stays valid.
    return [this] { return m_started.elapsed(); };
}

TokenCacheManager *TokenCacheManager::instance()
{
    return singletonInstance(QStringLiteral("NearTokenCacheManager"), s_instance, [] { return new TokenCacheManager(); });
}

void TokenCacheManager::setClock(Clock clock)
{
    m_clock = clock ? std::move(clock) : monotonicClock();
}

qint64 TokenCacheManager::elapsedSince(const TimeRecord &record) const
{
    return m_clock() - record.cachedAtMs;
}

void TokenCacheManager::addTokenCache(const TokenInfo &info)
{
    if (info.token.isEmpty() || info.code != 0) {
        NF_LOG(QStringLiteral("tokeninfo is error"));
        return;
    }
    m_tokens.insert(info.token, info);
    m_times.insert(info.token, TimeRecord{m_clock(), info.expire, info.timestamp});
    NF_LOG(QStringLiteral("add cache token = %1").arg(maskToken(info.token)));
}

bool TokenCacheManager::getValidTokenCache(const QString &token, TokenInfo *info) const
{
    if (!info) {
        NF_LOG(QStringLiteral("error get token cache"));
        return false;
    }
    const auto found = m_tokens.constFind(token);
    if (found == m_tokens.constEnd() || !m_times.contains(token)) {
        NF_LOG(QStringLiteral("error get token cache"));
        return false;
    }
    if (isTokenExpired(token)) {
        NF_LOG(QStringLiteral("cache token is expired = %1").arg(maskToken(token)));
        return false;
    }
    *info = found.value();
    NF_LOG(QStringLiteral("find token = %1").arg(maskToken(token)));
    return true;
}

bool TokenCacheManager::isTokenExpired(const QString &token) const
{
    const auto found = m_times.constFind(token);
    if (found == m_times.constEnd())
        return true;
    return elapsedSince(found.value()) >= found->expire;
}

qint64 TokenCacheManager::getCachedServerTime(const QString &token) const
{
    const auto found = m_times.constFind(token);
    if (found == m_times.constEnd())
        return 0;
    return found->timestamp + elapsedSince(found.value());
}

} // namespace Nearfield
