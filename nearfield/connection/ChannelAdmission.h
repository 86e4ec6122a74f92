#pragma once

#include <QString>
#include <QtGlobal>

#include <memory>

namespace Nearfield {

class AuthCheckHelper;
class ConnectChannel;
struct TokenInfo;

// A channel's admission: the authentication its peer and it run, and whether a granted token
// has been published. Owned by its channel, which connects the helper's signals; main thread only.
class ChannelAdmission
{
public:
    AuthCheckHelper *make(const std::weak_ptr<ConnectChannel> &channel, qint32 verifyType, int watchdogIntervalMs,
                          const QString &sessionId, const QString &userString);
    AuthCheckHelper *helper() const { return m_helper.get(); }

    // Unusable: the token cannot key the connection (logged). First: the peer is admitted now.
    enum class Token { Unusable, First, Again };
    Token publish(const TokenInfo &info);
    bool hasPublished() const { return m_published; }

    // The issuer's clock now, from the published token; 0 without authentication.
    qint64 serverTime() const;
    void startAuth();
    // An accepted connection that is not admitted in time is closed, whatever it sends meanwhile.
    void armWatchdog(int leftMs);
    void release();

private:
    // Deleted through the event loop: its watchdog's report can end the channel.
    std::shared_ptr<AuthCheckHelper> m_helper;
    bool m_published = false;
};

} // namespace Nearfield
