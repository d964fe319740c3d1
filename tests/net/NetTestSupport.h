#pragma once

#include "core/Notices.h"
#include "net/TudpSocket.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <ostream>

// Readable failure messages for byte strings.
inline void PrintTo(const QByteArray& bytes, std::ostream* os)
{
    *os << '"' << bytes.toStdString() << "\" (" << bytes.size() << " bytes)";
}

inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace nettest {

// A port value in socket-address byte order for a wire port, and back.
inline std::int32_t swapped(int port)
{
    return ((port & 0xFF) << 8) | ((port >> 8) & 0xFF);
}

struct Report {
    QByteArray msg;
    int num;
};

// Every OnError of a component, in order.
struct ErrorLog {
    std::vector<Report> reports;
    void attach(TudpSocket& socket)
    {
        socket.OnError = [this](const QByteArray& msg, int num) { reports.push_back({msg, num}); };
    }
};

// A plain POSIX datagram socket on loopback, to check the component against.
class PlainSocket {
public:
    explicit PlainSocket(int wirePort = 0)
        : m_fd(::socket(AF_INET, SOCK_DGRAM, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(wirePort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_bound = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~PlainSocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    PlainSocket(const PlainSocket&) = delete;
    PlainSocket& operator=(const PlainSocket&) = delete;

    bool bound() const { return m_bound; }
    int fd() const { return m_fd; }
    int port() const
    {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }
    bool sendTo(int wirePort, const QByteArray& bytes, const char* ip = "127.0.0.1") const
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(wirePort));
        ::inet_pton(AF_INET, ip, &address.sin_addr);
        return ::sendto(m_fd, bytes.constData(), static_cast<size_t>(bytes.size()), 0,
                        reinterpret_cast<sockaddr*>(&address), sizeof address)
            == bytes.size();
    }
    // One waiting datagram, or nothing when none arrives.
    std::optional<QByteArray> receive() const
    {
        if (!waitReadable(m_fd))
            return std::nullopt;
        QByteArray bytes(70000, '\0');
        const ssize_t n = ::recv(m_fd, bytes.data(), static_cast<size_t>(bytes.size()), MSG_DONTWAIT);
        if (n < 0)
            return std::nullopt;
        bytes.resize(n);
        return bytes;
    }

    // Loopback delivery is immediate on Linux; the wait only guards slower stacks.
    static bool waitReadable(std::intptr_t fd)
    {
        pollfd entry{static_cast<int>(fd), POLLIN, 0};
        return ::poll(&entry, 1, 5000) == 1 && (entry.revents & POLLIN) != 0;
    }

private:
    int m_fd;
    bool m_bound = false;
};

// A wire port nobody on this machine holds right now, picked by the kernel
// from its ephemeral range (far from 260).
inline int freeWirePort()
{
    for (;;) {
        PlainSocket probe;
        const int port = probe.port();
        if (swapped(port) != port) // both byte orders must differ to tell them apart
            return port;
    }
}

// Opens `socket` on a free port; the wire port it is bound to, or -1.
inline int openOnFreePort(TudpSocket& socket)
{
    const TerrorProc handler = socket.OnError;
    ErrorLog ignored;
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int wire = freeWirePort();
        socket.Port = swapped(wire);
        ignored.attach(socket);
        socket.Open();
        socket.OnError = handler;
        if (socket.opened)
            return wire;
    }
    ADD_FAILURE() << "no free port found";
    return -1;
}

inline int boundWirePort(std::intptr_t fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return -1;
    return ntohs(address.sin_port);
}

inline QByteArray pattern(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + 1) & 0xFF);
    return bytes;
}

inline void runEventLoopFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop until `done` holds; gives up after a generous limit so
// a fault fails the test instead of hanging it.
inline bool runEventLoopUntil(const std::function<bool()>& done)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 10000)
        runEventLoopFor(5);
    return done();
}

// Notices are global; each test that looks at them gets its own and leaves
// the previous ones in place afterwards.
class NoticesRecorder {
public:
    NoticesRecorder()
        : m_saved(notices())
    {
        notices().showMessage = [this](const QString& text) { messages.push_back(text); };
        notices().showError = [this](const QString& text) { errorBoxes.push_back(text); };
    }
    ~NoticesRecorder() { notices() = m_saved; }
    NoticesRecorder(const NoticesRecorder&) = delete;
    NoticesRecorder& operator=(const NoticesRecorder&) = delete;

    std::vector<QString> messages;
    std::vector<QString> errorBoxes;

private:
    Notices m_saved;
};

// Runs `body` in a child process inside a network namespace of its own, where
// nothing can leave the machine (no resolver query reaches a name server) and
// port 260 belongs to no one. Its result comes back as text; nothing when
// this machine allows no private namespace.
inline std::optional<std::string> runIsolated(const std::function<std::string()>& body)
{
    int channel[2];
    if (::pipe(channel) != 0)
        return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            ::_exit(77);
        const std::string result = body();
        std::size_t written = 0;
        while (written < result.size()) {
            const ssize_t n = ::write(channel[1], result.data() + written, result.size() - written);
            if (n <= 0)
                ::_exit(1);
            written += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(channel[1]);
    if (child < 0) {
        ::close(channel[0]);
        return std::nullopt;
    }
    std::string result;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(channel[0], chunk, sizeof chunk)) > 0)
        result.append(chunk, static_cast<std::size_t>(n));
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        return std::nullopt;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "isolated child failed";
    return result;
}

} // namespace nettest
