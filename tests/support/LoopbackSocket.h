#pragma once

// A plain POSIX datagram socket on a loopback address of the test: it sends
// to the component under test and sees exactly what the component sends.

#include <QByteArray>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>

namespace testsupport {

// A port value in socket-address byte order for a wire port, and back.
inline std::int32_t swapped(int port)
{
    return ((port & 0xFF) << 8) | ((port >> 8) & 0xFF);
}

class LoopbackSocket {
public:
    // wirePort 0: the kernel picks a free one. "0.0.0.0" takes what comes to
    // any loopback address.
    explicit LoopbackSocket(const char* address = "127.0.0.1", int wirePort = 0)
        : m_fd(::socket(AF_INET, SOCK_DGRAM, 0))
    {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(wirePort));
        ::inet_pton(AF_INET, address, &sa.sin_addr);
        m_bound = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    }
    ~LoopbackSocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    bool bound() const { return m_bound; }
    int fd() const { return m_fd; }
    int port() const
    {
        sockaddr_in sa{};
        socklen_t length = sizeof sa;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &length);
        return ntohs(sa.sin_port);
    }

    bool sendTo(int wirePort, const QByteArray& bytes, const char* ip = "127.0.0.1") const
    {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(wirePort));
        ::inet_pton(AF_INET, ip, &sa.sin_addr);
        return ::sendto(m_fd, bytes.constData(), static_cast<size_t>(bytes.size()), 0,
                        reinterpret_cast<const sockaddr*>(&sa), sizeof sa)
            == bytes.size();
    }

    // The next datagram; nothing when none comes within the wait.
    std::optional<QByteArray> receive(int waitMs = 5000) const
    {
        if (!waitReadable(m_fd, waitMs))
            return std::nullopt;
        QByteArray bytes(70000, '\0');
        const ssize_t n = ::recv(m_fd, bytes.data(), static_cast<size_t>(bytes.size()), MSG_DONTWAIT);
        if (n < 0)
            return std::nullopt;
        bytes.resize(n);
        return bytes;
    }
    // Only what already waits.
    std::optional<QByteArray> receiveNow() const { return receive(0); }

    // Loopback delivers while the send runs; the default wait only guards
    // slower stacks.
    static bool waitReadable(std::intptr_t fd, int waitMs = 5000)
    {
        pollfd entry{static_cast<int>(fd), POLLIN, 0};
        return ::poll(&entry, 1, waitMs) == 1 && (entry.revents & POLLIN) != 0;
    }

private:
    int m_fd;
    bool m_bound = false;
};

// The wire port a socket descriptor is bound to, or -1.
inline int boundWirePort(std::intptr_t fd)
{
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&sa), &length) != 0)
        return -1;
    return ntohs(sa.sin_port);
}

// Bytes waiting to be read on a socket descriptor, or -1.
inline int pendingBytes(std::intptr_t fd)
{
    int n = 0;
    return ::ioctl(static_cast<int>(fd), FIONREAD, &n) == 0 ? n : -1;
}

} // namespace testsupport
