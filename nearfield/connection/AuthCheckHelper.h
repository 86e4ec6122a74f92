#pragma once

#include "nearfield/connection/TokenInfo.h"
#include "nearfield/core/AuthInfo_p.h"
#include "nearfield/core/TransferSizes_p.h"

#include <QObject>
#include <QString>

#include <memory>

namespace Nearfield {

class ConnectChannel;
class KTimerHandler;
class NearAuthRequester;

// Admits one channel's connection: gets a token for it, offers it to the peer, checks the
// token the peer offers and answers. Publishes the agreed token (updateToken) or reports
// that none can be had (updateTokenFailed). Main thread.
class AuthCheckHelper : public QObject
{
    Q_OBJECT
public:
    // A round that has not published within this time reports failure once.
    static constexpr int defaultWatchdogIntervalMs = Deadlines::WatchdogMs;

    // authType: 1 token service, 3 local delegate, -1 for an accepted channel (the peer's
    // first request chooses).
    AuthCheckHelper(std::weak_ptr<ConnectChannel> channel, qint32 authType);
    ~AuthCheckHelper() override;

    void init(const QString &sessionId, const QString &userString);
    bool initAuthRequester(qint32 authType);
    void startAuth();
    QString getToken() const { return m_token; }
    bool isExpired() const;
    void sendAuthPackage(const QString &token, qint32 resultCode, bool hasResult);
    static qint32 mapAuthResultCode(qint32 code);
    void update(const TokenInfo &info);

    qint32 authType() const { return m_authType; }
    // A seam for tests; takes effect from the next round.
    void setWatchdogIntervalMs(int intervalMs) { m_watchdogIntervalMs = intervalMs; }
    // How long a refused peer's connection stays open for the refusal to be written.
    static constexpr int defaultRefusalLingerMs = Deadlines::RefusalLingerMs;
    void setRefusalLingerMs(int lingerMs) { m_refusalLingerMs = lingerMs; }
    // Starts the admission deadline unless it runs already: a round that has not published
    // by then reports failure. An accepted channel arms it as it is made.
    // Starts the watchdog unless it runs; its first round lasts firstMs when that is not below 0.
    void armWatchdog(int firstMs = -1);

    static constexpr int kMaxRefusedChecks = Counts::RefusedChecksPerConnection;

Q_SIGNALS:
    void updateToken(TokenInfo info);
    void updateTokenFailed();
    // The peer's token was refused and the refusal sent: the connection's end, whoever closes
    // it, is that refusal.
    void refusingPeer();

public Q_SLOTS:
    void onAuthCheckReady(TokenInfo info, bool ok);
    void onAuthReady(TokenInfo info, bool ok);
    void onReciveAuthCheck(AuthInfo auth);

private:
    void handleRequest(const AuthInfo &auth);
    void handleAnswer(const AuthInfo &auth);
    void reportFailure();
    // Answers the peer's request with a refusal, then reports failure after the linger.
    void refuseAndClose();
    // A check was answered with a refusal; the connection ends on the last one allowed.
    void checkRefused();
    // Token service checks are rate-limited by the peer's address.
    bool mayCheckWithService();

    std::weak_ptr<ConnectChannel> m_channel;
    std::shared_ptr<NearAuthRequester> m_requester;
    qint32 m_tokenRetryCount = 0;
    qint32 m_checkRetryCount = 0;
    // Our offers the peer answered with a refusal.
    qint32 m_refusedAnswers = 0;
    QString m_token;
    QString m_sessionId;
    QString m_userString;
    qint32 m_authType = -1;
    std::shared_ptr<KTimerHandler> m_watchdog;
    int m_watchdogIntervalMs = defaultWatchdogIntervalMs;
    int m_refusalLingerMs = defaultRefusalLingerMs;
    bool m_closing = false; // refused: the connection ends after the linger
    // The token the peer asked us to check; a retried check asks about it again.
    QString m_peerToken;
    // Our own offer is on its way and unanswered: only then is a result 0 taken.
    bool m_offerOutstanding = false;
    // An accepted connection (made with auth type -1): its peer must show a token first.
    bool m_acceptedSide = false;
    // A token the peer offered passed our check on this channel.
    bool m_peerChecked = false;
    int m_refusedChecks = 0;
};

} // namespace Nearfield
