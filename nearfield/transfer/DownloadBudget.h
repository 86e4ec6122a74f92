#pragma once

#include <QHash>
#include <QString>

#include <climits>

namespace Nearfield {

// Places for downloads open at once on all of a manager's connections. Each holds an open file,
// and peers on many connections could otherwise take every file handle of the process; one
// peer address takes at most its share, so the rest stay for others. It also keeps the bytes
// the open downloads still need on each volume, so that downloads accepted together never
// count the same free space twice. Main thread only.
class DownloadBudget
{
public:
    explicit DownloadBudget(int limit = INT_MAX, int perAddress = INT_MAX);

    bool isExhausted() const { return m_inUse >= m_limit; }
    // Whether the address has used up its share.
    bool isExhaustedFor(const QString &address) const { return inUseBy(address) >= m_perAddress; }
    void take(const QString &address);
    void give(const QString &address);
    int inUse() const { return m_inUse; }
    int inUseBy(const QString &address) const { return m_byAddress.value(address); }

    // Bytes reserved on the volume (by its root path) change by delta; never below 0.
    void reserve(const QString &volume, qint64 delta);
    qint64 reservedOn(const QString &volume) const { return m_reserved.value(volume); }

private:
    int m_limit;
    int m_perAddress;
    int m_inUse = 0;
    QHash<QString, int> m_byAddress;
    QHash<QString, qint64> m_reserved;
};

} // namespace Nearfield
