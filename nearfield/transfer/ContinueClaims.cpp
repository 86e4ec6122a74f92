#include "nearfield/transfer/ContinueClaims.h"

#include "nearfield/core/SingletonAccess_p.h"

#include <QDir>
#include <QFileInfo>

namespace Nearfield {

namespace {

ContinueClaims *s_instance = nullptr;

// "<dir>/config/x" and "<dir>//config/./x" name one record.
QString recordKey(const QString &recordPath)
{
    return recordPath.isEmpty() ? QString() : QDir::cleanPath(QFileInfo(recordPath).absoluteFilePath());
}

} // namespace

ContinueClaims *ContinueClaims::instance()
{
    return singletonInstance(QStringLiteral("NearContinueClaims"), s_instance, [] { return new ContinueClaims(); });
}

std::shared_ptr<void> ContinueClaims::claim(const QString &recordPath)
{
    const QString key = recordKey(recordPath);
    if (key.isEmpty() || m_claimed.contains(key))
        return {};
    m_claimed.insert(key, 1);
    // The registry lives until the process ends, so the token may always reach it.
    return std::shared_ptr<void>(new QString(key), [](QString *held) {
        ContinueClaims::instance()->release(*held);
        delete held;
    });
}

bool ContinueClaims::isClaimed(const QString &recordPath) const
{
    return m_claimed.contains(recordKey(recordPath));
}

void ContinueClaims::release(const QString &key)
{
    m_claimed.remove(key);
}

bool ContinueClaims::countContinue(const std::shared_ptr<ConnectChannel> &channel, const QString &recordPath)
{
    for (auto it = m_counts.begin(); it != m_counts.end();) {
        if (it->first.expired())
            it = m_counts.erase(it);
        else
            ++it;
    }
    if (!channel)
        return false;
    int &count = m_counts[channel][recordKey(recordPath)];
    if (count >= maxContinuesPerConnection)
        return false;
    ++count;
    return true;
}

} // namespace Nearfield
