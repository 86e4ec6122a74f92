#pragma once

#include <csignal>
#include <sys/resource.h>

// Files this process writes may not grow past a size while it lives (0: no limit); a write
// beyond it fails rather than raising a signal.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        m_set = getrlimit(RLIMIT_FSIZE, &m_before) == 0;
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        if (m_set && bytes > 0) {
            struct rlimit limited = m_before;
            limited.rlim_cur = bytes;
            m_set = setrlimit(RLIMIT_FSIZE, &limited) == 0;
        }
    }
    ~FileSizeLimit()
    {
        lift();
        std::signal(SIGXFSZ, m_handler);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

    bool isSet() const { return m_set; }
    void lift() { setrlimit(RLIMIT_FSIZE, &m_before); }

private:
    struct rlimit m_before = {};
    void (*m_handler)(int) = SIG_DFL;
    bool m_set = false;
};
