#include "nearfield/transfer/SendConfigClaims.h"

#include "nearfield/core/SingletonAccess_p.h"

namespace Nearfield {

namespace {
SendConfigClaims *s_instance = nullptr;
} // namespace

SendConfigClaims *SendConfigClaims::instance()
{
    return singletonInstance(QStringLiteral("NearSendConfigClaims"), s_instance, [] { return new SendConfigClaims(); });
}

void SendConfigClaims::claim(const QString &path)
{
    Claim &claim = m_claims[path];
    ++claim.live;
    claim.abandoned = false;
}

bool SendConfigClaims::release(const QString &path)
{
    const auto it = m_claims.find(path);
    if (it == m_claims.end())
        return true;
    if (--it->live > 0)
        return false;
    const bool needed = it->abandoned;
    m_claims.erase(it);
    return !needed;
}

void SendConfigClaims::abandon(const QString &path)
{
    const auto it = m_claims.find(path);
    if (it == m_claims.end())
        return;
    it->abandoned = true;
    // Kept while others still send, so that their release sees the mark.
    if (--it->live <= 0)
        m_claims.erase(it);
}

} // namespace Nearfield
