#include "nearfield/connection/ChannelAdmission.h"

#include "nearfield/connection/AuthCheckHelper.h"
#include "nearfield/connection/NearAuthRequester.h"
#include "nearfield/connection/NearfieldPackProcesser.h"
#include "nearfield/connection/TokenInfo.h"
#include "nearfield/core/DeleteLater_p.h"
#include "nearfield/core/NearfieldLog_p.h"

namespace Nearfield {

AuthCheckHelper *ChannelAdmission::make(const std::weak_ptr<ConnectChannel> &channel, qint32 verifyType,
                                        int watchdogIntervalMs, const QString &sessionId,
                                        const QString &userString)
{
    m_helper = makeDeleteLaterShared(new AuthCheckHelper(channel, verifyType));
    m_helper->setWatchdogIntervalMs(watchdogIntervalMs);
    m_helper->init(sessionId, userString);
    return m_helper.get();
}

ChannelAdmission::Token ChannelAdmission::publish(const TokenInfo &info)
{
    if (!NearfieldPackProcesser::isTokenUsable(info)) {
        // The queue would give up such a key before using it and ask again for ever.
        NF_LOG(QStringLiteral("token lifetime unusable, expire = %1").arg(info.expire));
        return Token::Unusable;
    }
    const bool first = !m_published;
    m_published = true;
    return first ? Token::First : Token::Again;
}

qint64 ChannelAdmission::serverTime() const
{
    if (!m_helper) {
        NF_LOG(QStringLiteral("authcheckhelper is null"));
        return 0;
    }
    return NearAuthRequester::TokenCacheManager::instance()->getCachedServerTime(m_helper->getToken());
}

void ChannelAdmission::startAuth()
{
    if (m_helper)
        m_helper->startAuth();
}

void ChannelAdmission::armWatchdog(int leftMs)
{
    if (m_helper)
        m_helper->armWatchdog(leftMs);
}

void ChannelAdmission::release()
{
    m_helper.reset();
}

} // namespace Nearfield
