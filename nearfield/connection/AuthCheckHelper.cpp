#include "nearfield/connection/AuthCheckHelper.h"

#include "nearfield/connection/AdaptDataPackage.h"
#include "nearfield/connection/AuthCheckRateLimiter.h"
#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/connection/DefaultAuthHandlerDeledate.h"
#include "nearfield/core/DeleteLater_p.h"
#include "nearfield/connection/LocalAuthHandlerDelegate.h"
#include "nearfield/connection/NearAuthRequester.h"
#include "nearfield/core/CommonSignalObject_p.h"
#include "nearfield/core/IAuthHandlerDelegate.h"
#include "nearfield/core/KTimerHandler_p.h"
#include "nearfield/core/MaskToken_p.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldHandlerManagerImpl_p.h"
#include "nearfield/core/NearfieldHandlerManager.h"
#include "nearfield/core/NearfieldJson_p.h"
#include "nearfield/core/NearfieldKeys_p.h"
#include "nearfield/core/NearfieldLog_p.h"

#include <QTimer>

namespace Nearfield {

namespace {

void registerAuthTypes()
{
    registerTokenInfoMetaType();
    qRegisterMetaType<AuthInfo>("AuthInfo");
}

} // namespace

AuthCheckHelper::AuthCheckHelper(std::weak_ptr<ConnectChannel> channel, qint32 authType)
    : m_channel(std::move(channel))
    , m_authType(authType)
    , m_acceptedSide(authType == -1)
{
    registerAuthTypes();
}

AuthCheckHelper::~AuthCheckHelper()
{
    if (m_watchdog)
        m_watchdog->stop();
}

void AuthCheckHelper::init(const QString &sessionId, const QString &userString)
{
    m_sessionId = sessionId;
    m_userString = userString;
    std::shared_ptr<ConnectChannel> channel = m_channel.lock();
    if (!channel) {
        NF_LOG(QStringLiteral("channel is empty"));
        return;
    }
    if (CommonSignalObject *signalObject = channel->getSignalObject())
        connect(signalObject, &CommonSignalObject::reciveAuthCheck, this, &AuthCheckHelper::onReciveAuthCheck);
    NF_LOG(QStringLiteral("init"));
}

bool AuthCheckHelper::initAuthRequester(qint32 authType)
{
    if (m_requester) {
        if (authType != m_authType)
            NF_LOG(QStringLiteral("auth type is different old = %1, new = %2").arg(m_authType).arg(authType));
        return true;
    }
    if (m_authType == -1) {
        m_authType = authType;
        NF_LOG(QStringLiteral("auth type is %1").arg(m_authType));
    }
    std::shared_ptr<ConnectChannel> channel = m_channel.lock();
    if (!channel) {
        NF_LOG(QStringLiteral("channel is empty"));
        return false;
    }
    std::shared_ptr<NearfieldHandlerManager> handlerManager = channel->getHandlerManager();
    if (!handlerManager)
        return false;

    // The host's delegate first; the registry keeps it alive, we only hold a share.
    std::shared_ptr<IAuthHandlerDelegate> delegate =
        findHandler<IAuthHandlerDelegate>(handlerManager.get(), Keys::AuthHandler);
    if (!delegate) {
        switch (m_authType) {
        case 0:
        case 1:
            // Its network replies may still be on their way when the last share goes.
            delegate = makeDeleteLaterShared(new DefaultAuthHandlerDeledate(m_sessionId, m_userString));
            break;
        case 3:
            // Empty without the local settings: type 3 then has no requester.
            delegate = LocalAuthHandlerDelegate::create();
            break;
        default:
            break;
        }
    }
    if (delegate) {
        m_requester = NearAuthRequester::create(delegate);
        connect(m_requester.get(), &NearAuthRequester::authReady, this, &AuthCheckHelper::onAuthReady);
        connect(m_requester.get(), &NearAuthRequester::authCheckReady, this, &AuthCheckHelper::onAuthCheckReady);
    }
    return m_requester != nullptr;
}

void AuthCheckHelper::startAuth()
{
    if (!initAuthRequester(m_authType)) {
        if (m_authType == -1) {
            // An accepted channel learns its auth type from the peer's first request, which
            // may be on its way; wait for it, bounded by the watchdog.
            NF_LOG(QStringLiteral("waiting for the peer's auth request"));
            armWatchdog();
            return;
        }
        // Nobody could ever grant a token: say so now rather than leave the queue waiting.
        NF_LOG(QStringLiteral("no auth requester, auth type = %1").arg(m_authType));
        Q_EMIT updateTokenFailed();
        return;
    }
    armWatchdog();
    if (m_acceptedSide && !m_peerChecked) {
        // A peer that only answers our offer would pass as admitted without showing a token:
        // the check of its own offer publishes instead, and the watchdog bounds the wait.
        NF_LOG(QStringLiteral("wait for the peer's token"));
        return;
    }
    m_requester->requestAuth();
}

void AuthCheckHelper::armWatchdog(int firstMs)
{
    if (!m_watchdog) {
        m_watchdog = makeDeleteLaterShared(new KTimerHandler());
        m_watchdog->setup(
            this,
            [](QObject *owner, KTimerHandler *) {
                if (AuthCheckHelper *helper = qobject_cast<AuthCheckHelper *>(owner))
                    helper->reportFailure();
            },
            nullptr, m_watchdogIntervalMs, 0);
    }
    if (!m_watchdog->isActive())
        m_watchdog->start(firstMs >= 0 ? firstMs : m_watchdogIntervalMs);
}

bool AuthCheckHelper::isExpired() const
{
    if (m_token.isEmpty()) {
        NF_LOG(QStringLiteral("token is empty"));
        return true;
    }
    return NearAuthRequester::TokenCacheManager::instance()->isTokenExpired(m_token);
}

void AuthCheckHelper::onAuthReady(TokenInfo info, bool ok)
{
    if (ok && info.code == 0) {
        m_offerOutstanding = true;
        sendAuthPackage(info.token, 0, false);
        NF_LOG(QStringLiteral("auth request success"));
        return;
    }
    if (m_tokenRetryCount < 1) {
        NF_LOG(QStringLiteral("retry auth reqeust count = %1").arg(m_tokenRetryCount));
        ++m_tokenRetryCount;
        std::weak_ptr<NearAuthRequester> requester = m_requester;
        QTimer::singleShot(0, this, [requester]() {
            if (std::shared_ptr<NearAuthRequester> strong = requester.lock())
                strong->requestAuth();
        });
        return;
    }
    NF_LOG(QStringLiteral("request failed"));
    reportFailure();
}

void AuthCheckHelper::onReciveAuthCheck(AuthInfo auth)
{
    if (auth.hasResult)
        handleAnswer(auth);
    else
        handleRequest(auth);
}

void AuthCheckHelper::handleRequest(const AuthInfo &auth)
{
    if (m_closing)
        return;
    if (!initAuthRequester(auth.verifyType)) {
        // Nobody here can check this kind of token, now or later: refuse at once rather than
        // hold the connection open until the watchdog.
        NF_LOG(QStringLiteral("no delegate for verify type %1, refused").arg(auth.verifyType));
        reportFailure();
        return;
    }
    m_peerToken = auth.token;
    if (isExpired()) {
        if (!mayCheckWithService()) {
            sendAuthPackage(auth.token, mapAuthResultCode(-1), true);
            checkRefused();
            return;
        }
        m_requester->requestCheckAuth(auth.token);
        NF_LOG(QStringLiteral("check token is expire"));
        return;
    }
    const TokenInfo current = m_requester->getTokenInfo();
    sendAuthPackage(current.token, mapAuthResultCode(current.code), true);
    NF_LOG(QStringLiteral("new auth is ready"));
}

void AuthCheckHelper::onAuthCheckReady(TokenInfo info, bool ok)
{
    if (ok) {
        if (info.code == 0) {
            m_peerChecked = true;
            // The answer is queued before the queue resumes: packages enciphered with the new
            // key must not reach the peer ahead of the answer that gives it the key.
            sendAuthPackage(info.token, 0, true);
            update(m_requester->getTokenInfo());
            NF_LOG(QStringLiteral("auth check success"));
        } else {
            // Answered, but not granted: a refusal, and nothing is published.
            sendAuthPackage(info.token, mapAuthResultCode(info.code), true);
            NF_LOG(QStringLiteral("auth check refused, code = %1").arg(info.code));
            checkRefused();
        }
        return;
    }
    if (m_checkRetryCount > 0) {
        NF_LOG(QStringLiteral("reqeust failed"));
        refuseAndClose();
        return;
    }
    NF_LOG(QStringLiteral("retry request auth check count = %1").arg(m_checkRetryCount));
    ++m_checkRetryCount;
    // A failed answer carries an empty record: ask again about what the peer offered.
    m_requester->requestCheckAuth(m_peerToken);
}

void AuthCheckHelper::handleAnswer(const AuthInfo &auth)
{
    if (!m_requester)
        return;
    if (!m_offerOutstanding) {
        // Nothing of ours is waiting for an answer; an unasked-for grant is no admission.
        NF_LOG(QStringLiteral("auth answer without an offer, result = %1").arg(auth.resultCode));
        return;
    }
    m_offerOutstanding = false;
    if (auth.resultCode == 0) {
        update(m_requester->getTokenInfo());
        NF_LOG(QStringLiteral("auth check success"));
        return;
    }
    // The peer refused what we offered. The local delegate's token is a setting, so asking
    // again would offer the same one; a service token is asked for once more. Past that the
    // refusal is the answer, and the host hears it as such rather than as a closed connection.
    if (m_authType == 3 || ++m_refusedAnswers >= kMaxRefusedChecks) {
        NF_LOG(QStringLiteral("auth refused by the peer, result = %1").arg(auth.resultCode));
        reportFailure();
        return;
    }
    // The cache would hand us the same token again.
    m_requester->requestAuth(false);
    NF_LOG(QStringLiteral("auth is expire, reqeust again"));
}

void AuthCheckHelper::sendAuthPackage(const QString &token, qint32 resultCode, bool hasResult)
{
    std::shared_ptr<ConnectChannel> channel = m_channel.lock();
    if (!channel)
        return;
    AuthInfo auth;
    auth.token = token;
    auth.verifyType = m_authType;
    auth.resultCode = resultCode;
    auth.hasResult = hasResult;
    std::shared_ptr<AdaptDataPackage> adapt = NearObjectManager::instance()->getFree<AdaptDataPackage>();
    if (!adapt) {
        NF_LOG(QStringLiteral("package is null"));
        return;
    }
    adapt->setTaskId(channel->newTaskId());
    adapt->setPriority(SendPriority::Control);
    adapt->setAdaptType(AdaptType::Message);
    adapt->setTimeout(0);
    adapt->setEncrypt(false);
    adapt->setData(buildAuthJson(auth));
    channel->addtoQueue(qint32(ProtocolType::Auth), adapt);
}

qint32 AuthCheckHelper::mapAuthResultCode(qint32 code)
{
    return code == 0 ? 0 : 2;
}

void AuthCheckHelper::update(const TokenInfo &info)
{
    NF_LOG(QStringLiteral("code = %1, msg = %2, token = %3, expire = %4, timeStamp = %5, crypt = %6")
               .arg(info.code)
               .arg(info.msg, maskToken(info.token))
               .arg(info.expire)
               .arg(info.timestamp)
               .arg(info.type));
    if (m_watchdog) {
        m_watchdog->stop();
        m_watchdog.reset();
    }
    m_offerOutstanding = false;
    m_token = info.token;
    Q_EMIT updateToken(info);
}

void AuthCheckHelper::checkRefused()
{
    if (++m_refusedChecks < kMaxRefusedChecks)
        return;
    NF_LOG(QStringLiteral("%1 checks refused, closing").arg(m_refusedChecks));
    reportFailure();
}

bool AuthCheckHelper::mayCheckWithService()
{
    // Only the token service's checks cost a request carrying the host's session.
    if (m_authType != 0 && m_authType != 1)
        return true;
    std::shared_ptr<ConnectChannel> channel = m_channel.lock();
    const std::shared_ptr<AuthCheckRateLimiter> limiter = channel ? channel->getCheckLimiter() : nullptr;
    if (!limiter || limiter->allow(channel->getPeerIp()))
        return true;
    NF_LOG(QStringLiteral("token checks from %1 over the limit, refused").arg(channel->getPeerIp()));
    return false;
}

void AuthCheckHelper::refuseAndClose()
{
    // The peer hears that its token was refused, rather than only that the connection ended;
    // the connection ends a moment later, once the answer had its chance to be written (a
    // conforming peer closes on the answer itself). A refusal is no admission.
    if (m_closing)
        return;
    m_closing = true;
    sendAuthPackage(m_peerToken, mapAuthResultCode(-1), true);
    Q_EMIT refusingPeer();
    QTimer::singleShot(m_refusalLingerMs, this, [this] {
        // A peer that closed on the answer has been reported already, as refused.
        const std::shared_ptr<ConnectChannel> channel = m_channel.lock();
        if (channel && channel->isConnected())
            reportFailure();
    });
}

void AuthCheckHelper::reportFailure()
{
    Q_EMIT updateTokenFailed();
}

} // namespace Nearfield
