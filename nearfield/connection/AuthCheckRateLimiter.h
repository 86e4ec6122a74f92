#pragma once

#include "nearfield/core/TransferSizes_p.h"

#include <QElapsedTimer>
#include <QHash>
#include <QString>
#include <QVector>

namespace Nearfield {

// Bounds how many token checks peers of one source address may cause within a window, over
// every connection of a manager: each check of a token with the token service carries the
// host's session, so guesses must not turn into requests. Main thread.
class AuthCheckRateLimiter
{
public:
    static constexpr int kDefaultMaxChecks = Counts::TokenChecksPerAddress;
    static constexpr int kDefaultWindowMs = Deadlines::TokenCheckWindowMs;

    explicit AuthCheckRateLimiter(int maxChecks = kDefaultMaxChecks, int windowMs = kDefaultWindowMs);

    // Counts one check for the address; false once its allowance for the window is spent.
    bool allow(const QString &address);

private:
    void forgetOlderThan(qint64 now);

    int m_maxChecks;
    int m_windowMs;
    QElapsedTimer m_clock;
    // The times of the checks still inside the window, by address.
    QHash<QString, QVector<qint64>> m_checks;
};

} // namespace Nearfield
