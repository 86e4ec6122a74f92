#include "nearfield/connection/NearAuthRequester.h"

#include "nearfield/core/DeleteLater_p.h"
#include "nearfield/core/IAuthHandlerDelegate.h"
#include "nearfield/core/MaskToken_p.h"
#include "nearfield/core/NearfieldLog_p.h"

namespace Nearfield {

std::shared_ptr<NearAuthRequester> NearAuthRequester::create(std::shared_ptr<IAuthHandlerDelegate> delegate)
{
    return makeDeleteLaterShared(new NearAuthRequester(std::move(delegate)));
}

NearAuthRequester::NearAuthRequester(std::shared_ptr<IAuthHandlerDelegate> delegate)
    : m_delegate(std::move(delegate))
{
    registerTokenInfoMetaType();
    connect(this, &NearAuthRequester::safeAuthReady, this, &NearAuthRequester::onSafeAuthReady);
    connect(this, &NearAuthRequester::safeAuthCheckReady, this, &NearAuthRequester::onSafeAuthCheckReady);
}

NearAuthRequester::~NearAuthRequester() = default;

bool NearAuthRequester::cacheAllowed() const
{
    return m_delegate && m_delegate->canUseTokenCache();
}

void NearAuthRequester::requestAuth(bool useCache)
{
    if (!m_delegate)
        return;
    if (m_requestingToken) {
        NF_LOG(QStringLiteral("reqesting auth"));
        return;
    }
    m_requestingToken = true;

    TokenCacheManager *cache = TokenCacheManager::instance();
    TokenInfo cached;
    if (useCache && cacheAllowed() && cache->getValidTokenCache(cache->currentToken(), &cached)) {
        NF_LOG(QStringLiteral("find cache token"));
        Q_EMIT safeAuthReady(true, cached, false, QPrivateSignal());
        return;
    }

    std::weak_ptr<NearAuthRequester> weakSelf = weak_from_this();
    NF_LOG(QStringLiteral("request token from server"));
    m_delegate->requestToken([weakSelf](bool ok, const QMap<QString, QVariant> &reply) {
        TokenInfo info;
        if (ok)
            parseTokenInfo(reply, &info);
        if (auto self = weakSelf.lock())
            Q_EMIT self->safeAuthReady(ok, info, true, QPrivateSignal());
    });
}

void NearAuthRequester::requestCheckAuth(const QString &token)
{
    if (!m_delegate)
        return;
    if (m_requestingCheck) {
        NF_LOG(QStringLiteral("requesting auth check"));
        return;
    }
    m_requestingCheck = true;

    TokenInfo cached;
    if (cacheAllowed() && TokenCacheManager::instance()->getValidTokenCache(token, &cached)) {
        Q_EMIT safeAuthCheckReady(true, cached, false, QPrivateSignal());
        return;
    }

    std::weak_ptr<NearAuthRequester> weakSelf = weak_from_this();
    m_delegate->requestSecret(token, [weakSelf](bool ok, const QMap<QString, QVariant> &reply) {
        TokenInfo info;
        if (ok)
            parseTokenInfo(reply, &info);
        if (auto self = weakSelf.lock())
            Q_EMIT self->safeAuthCheckReady(ok, info, true, QPrivateSignal());
    });
}

void NearAuthRequester::onSafeAuthReady(bool ok, TokenInfo info, bool fromServer)
{
    if (ok && info.code == 0) {
        m_tokenInfo = info;
        if (fromServer && cacheAllowed()) {
            TokenCacheManager *cache = TokenCacheManager::instance();
            cache->setCurrentToken(info.token);
            cache->addTokenCache(info);
        }
    }
    NF_LOG(QStringLiteral("request auth result = %1").arg(ok ? 1 : 0));
    m_requestingToken = false;
    Q_EMIT authReady(info, ok);
}

void NearAuthRequester::onSafeAuthCheckReady(bool ok, TokenInfo info, bool fromServer)
{
    if (ok && info.code == 0) {
        m_tokenInfo = info;
        if (fromServer && cacheAllowed())
            TokenCacheManager::instance()->addTokenCache(info);
    }
    NF_LOG(QStringLiteral("requect check auth result = %1").arg(ok ? 1 : 0));
    m_requestingCheck = false;
    Q_EMIT authCheckReady(info, ok);
}

} // namespace Nearfield
