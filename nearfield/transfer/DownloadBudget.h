#pragma once

namespace Nearfield {

// Downloads registered at once on all of a manager's connections. Each holds an open file, and
// peers on many connections could otherwise take every file handle of the process. Main
// thread only.
class DownloadBudget
{
public:
    explicit DownloadBudget(int limit)
        : m_limit(limit)
    {
    }

    bool isExhausted() const { return m_inUse >= m_limit; }
    void take() { ++m_inUse; }
    void give(int count = 1) { m_inUse = count >= m_inUse ? 0 : m_inUse - count; }
    int inUse() const { return m_inUse; }

private:
    int m_limit;
    int m_inUse = 0;
};

} // namespace Nearfield
