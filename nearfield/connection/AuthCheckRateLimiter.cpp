#include "nearfield/connection/AuthCheckRateLimiter.h"

#include <QHostAddress>

namespace Nearfield {

AuthCheckRateLimiter::AuthCheckRateLimiter(int maxChecks, int windowMs)
    : m_maxChecks(maxChecks)
    , m_windowMs(windowMs)
{
    m_clock.start();
}

bool AuthCheckRateLimiter::allow(const QString &address)
{
    const qint64 now = m_clock.elapsed();
    forgetOlderThan(now);
    // One peer, whichever form its address takes (an IPv4 address mapped into IPv6).
    const QHostAddress host(address);
    bool isV4 = false;
    const quint32 v4 = host.toIPv4Address(&isV4);
    const QString key = isV4 ? QHostAddress(v4).toString() : host.isNull() ? address : host.toString();
    QVector<qint64> &checks = m_checks[key];
    if (checks.size() >= m_maxChecks)
        return false;
    checks.append(now);
    return true;
}

void AuthCheckRateLimiter::forgetOlderThan(qint64 now)
{
    for (auto it = m_checks.begin(); it != m_checks.end();) {
        QVector<qint64> &checks = it.value();
        while (!checks.isEmpty() && now - checks.first() >= m_windowMs)
            checks.removeFirst();
        if (checks.isEmpty())
            it = m_checks.erase(it);
        else
            ++it;
    }
}

} // namespace Nearfield
