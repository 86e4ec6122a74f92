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
    ++m_claims[path];
}

bool SendConfigClaims::release(const QString &path)
{
    const auto it = m_claims.find(path);
    if (it == m_claims.end())
        return true;
    if (--it.value() > 0)
        return false;
    m_claims.erase(it);
    return true;
}

} // namespace Nearfield
