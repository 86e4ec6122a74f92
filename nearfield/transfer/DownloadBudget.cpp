#include "nearfield/transfer/DownloadBudget.h"

#include <QtGlobal>

namespace Nearfield {

DownloadBudget::DownloadBudget(int limit, int perAddress)
    : m_limit(limit)
    , m_perAddress(perAddress)
{
}

void DownloadBudget::take(const QString &address)
{
    ++m_inUse;
    ++m_byAddress[address];
}

void DownloadBudget::give(const QString &address)
{
    m_inUse = qMax(0, m_inUse - 1);
    const auto it = m_byAddress.find(address);
    if (it == m_byAddress.end())
        return;
    if (--it.value() <= 0)
        m_byAddress.erase(it);
}

void DownloadBudget::reserve(const QString &volume, qint64 delta)
{
    const qint64 now = qMax<qint64>(0, m_reserved.value(volume) + delta);
    if (now == 0)
        m_reserved.remove(volume);
    else
        m_reserved.insert(volume, now);
}

} // namespace Nearfield
