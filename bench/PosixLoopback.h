// Plain blocking POSIX sockets on 127.0.0.1 for the benchmarks' raw floors.
#pragma once

#include <cerrno>
#include <cstddef>
#include <functional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace PosixLoopback {

// Calls io(done, left) until size bytes went through; false on an error or the end of the stream.
template <typename Io>
bool wholly(size_t size, Io io)
{
    for (size_t done = 0; done < size;) {
        const ssize_t n = io(done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

inline bool writeAll(int fd, const char *data, size_t size)
{
    return wholly(size, [&](size_t done, size_t left) { return ::write(fd, data + done, left); });
}

inline bool readAll(int fd, char *data, size_t size)
{
    return wholly(size, [&](size_t done, size_t left) { return ::read(fd, data + done, left); });
}

inline void setNoDelay(int fd)
{
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

inline sockaddr_in loopbackAddress(unsigned short port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// A connected socket with TCP_NODELAY, or -1.
inline int connectTo(unsigned short port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = loopbackAddress(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
        setNoDelay(fd);
        return fd;
    }
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// Serves one connection at a time on a thread of its own, each with TCP_NODELAY, until it is
// destroyed; serve gets the connection and closes nothing.
class Server
{
public:
    explicit Server(std::function<void(int)> serve)
        : m_serve(std::move(serve))
    {
    }
    ~Server()
    {
        if (m_listenFd >= 0)
            ::shutdown(m_listenFd, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        if (m_listenFd >= 0)
            ::close(m_listenFd);
    }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // The port, or 0 when it could not listen.
    unsigned short listen()
    {
        m_listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopbackAddress(0);
        socklen_t length = sizeof address;
        if (m_listenFd < 0 || ::bind(m_listenFd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::listen(m_listenFd, 4) != 0
            || ::getsockname(m_listenFd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return 0;
        m_thread = std::thread([this] {
            for (;;) {
                const int fd = ::accept(m_listenFd, nullptr, nullptr);
                if (fd < 0)
                    return;
                setNoDelay(fd);
                m_serve(fd);
                ::close(fd);
            }
        });
        return ntohs(address.sin_port);
    }

private:
    std::function<void(int)> m_serve;
    int m_listenFd = -1;
    std::thread m_thread;
};

} // namespace PosixLoopback
