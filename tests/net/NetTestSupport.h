#pragma once

#include "core/Notices.h"
#include "net/TudpSocket.h"
#include "tests/support/EventLoop.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/NoticeRecorder.h"
#include "tests/support/Printers.h"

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

namespace nettest {

using testsupport::boundWirePort;
using testsupport::LoopbackSocket;
using testsupport::NoticeRecorder;
using testsupport::runEventLoopFor;
using testsupport::runEventLoopUntil;
using testsupport::swapped;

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

// A wire port nobody on this machine holds right now, picked by the kernel
// from its ephemeral range (far from 260).
inline int freeWirePort()
{
    for (;;) {
        LoopbackSocket probe;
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

inline QByteArray pattern(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + 1) & 0xFF);
    return bytes;
}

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
