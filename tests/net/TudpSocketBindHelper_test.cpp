#include "net/BindHelper.h"
#include "net/SocketLayer.h"
#include "net/TudpSocket.h"
#include "tests/net/BindHelperSupport.h"

#include <gtest/gtest.h>

using namespace nettest;
using namespace bindtest;

namespace {

constexpr std::int32_t kPort260 = 1025; // 0x0401: wire port 260

// The helper's places for one test, the built-in ones again afterwards.
struct HelperLocations {
    explicit HelperLocations(std::vector<std::string> paths) { BindHelper::setLocationsForTesting(std::move(paths)); }
    ~HelperLocations() { BindHelper::setLocationsForTesting({}); }
    HelperLocations(const HelperLocations&) = delete;
    HelperLocations& operator=(const HelperLocations&) = delete;
};

int intOption(std::intptr_t sock, int level, int name)
{
    int value = -1;
    socklen_t size = sizeof value;
    ::getsockopt(static_cast<int>(sock), level, name, &value, &size);
    return value;
}

// What Open made of a socket: its port and every setting Open applies.
std::string settingsOf(std::intptr_t sock)
{
    const int fd = static_cast<int>(sock);
    return "broadcast=" + std::to_string(intOption(sock, SOL_SOCKET, SO_BROADCAST) != 0)
        + " nonblocking=" + std::to_string((::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0)
        + " cloexec=" + std::to_string((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0)
        + " rcvbuf=" + std::to_string(intOption(sock, SOL_SOCKET, SO_RCVBUF));
}

std::string errorsOf(const ErrorLog& errors)
{
    std::string text;
    for (const Report& report : errors.reports)
        text += report.msg.toStdString() + " " + std::to_string(report.num) + ";";
    return text;
}

class TudpSocketBindHelper : public testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to give a copy of the helper its capability";
        ASSERT_TRUE(m_folder.ok());
        const std::string made = m_folder.copyHelper("kestro-bind", true);
        if (made.find("Operation not supported") != std::string::npos)
            GTEST_SKIP() << "the temporary folder keeps no file capabilities: " << made;
        ASSERT_EQ(made, "");
        ASSERT_EQ(m_folder.copyHelper("kestro-bind-plain", false), "");
        m_capable = m_folder.file("kestro-bind");
        m_plain = m_folder.file("kestro-bind-plain");
        // Where a stand-in helper leaves its mark: a folder the ordinary user
        // may write, apart from the helpers' own.
        ASSERT_EQ(::mkdir(m_folder.file("marks").c_str(), 0777), 0);
        ASSERT_EQ(::chmod(m_folder.file("marks").c_str(), 0777), 0);
    }

    // A stand-in helper in `folder` (made with `mode`) that only leaves a
    // mark that it ran.
    std::string markingHelper(const std::string& folder, mode_t mode)
    {
        const std::string dir = m_folder.file(folder);
        if (::mkdir(dir.c_str(), mode) != 0 || ::chmod(dir.c_str(), mode) != 0)
            return {};
        m_mark = m_folder.file("marks/" + folder);
        std::string path = dir + "/kestro-bind";
        QFile script(QString::fromStdString(path));
        if (!script.open(QIODevice::WriteOnly))
            return {};
        script.write(("#!/bin/sh\ntouch " + m_mark + "\n").c_str());
        script.close();
        ::chmod(path.c_str(), 0755);
        return path;
    }
    bool marked() const { return ::access(m_mark.c_str(), F_OK) == 0; }

    HelperFolder m_folder;
    std::string m_capable;
    std::string m_plain;
    std::string m_mark;
};

// An ordinary user's Kestro, where ports below 1024 are privileged: its own
// bind is refused, the helper binds the port, and the socket it hands over
// is set up exactly like one Kestro binds itself; it sends and receives.
TEST_F(TudpSocketBindHelper, AnOrdinaryUsersSocketOnPort260ComesFromTheHelper)
{
    const HelperLocations locations({m_capable});
    const auto result = runIsolated([] {
        if (!loopbackUp() || !becomeNobody())
            return std::string("setup failed");
        ErrorLog errors;
        TudpSocket own;
        errors.attach(own);
        if (openOnFreePort(own) <= 0)
            return std::string("no own socket");
        TudpSocket socket;
        errors.attach(socket);
        socket.Port = kPort260;
        socket.Open();
        std::string seen = "opened=" + std::to_string(socket.opened) + " errors=" + errorsOf(errors);
        if (!socket.opened)
            return seen;
        seen += " port=" + std::to_string(boundWirePort(socket.sock));
        seen += settingsOf(socket.sock) == settingsOf(own.sock)
            ? " same-settings"
            : " settings " + settingsOf(socket.sock) + " vs " + settingsOf(own.sock);
        // A broadcast from the handed-over socket comes back to it.
        socket.SetLocation("127.255.255.255");
        socket.setSendport(kPort260);
        const QByteArray sent = pattern(532);
        int length = sent.size();
        socket.SendBuffer(sent.constData(), length);
        QByteArray buffer(533, '\0');
        length = buffer.size();
        ThostAbout host;
        if (LoopbackSocket::waitReadable(socket.sock))
            socket.ReceiveBuffer(buffer.data(), length, host);
        seen += buffer.left(532) == sent && length == 532 ? " echo" : " no-echo";
        seen += noChildLeft() ? " reaped" : " child-left";
        return seen;
    });
    ASSERT_TRUE(result) << "no private network namespace on this machine";
    EXPECT_EQ(*result, "opened=1 errors= port=260 same-settings echo reaped");
}

// Where neither Kestro nor the helper may bind, the status line says what
// it always said: the refusal (10013), or the port in use (10048).
TEST_F(TudpSocketBindHelper, FailuresReadAsBefore)
{
    struct Case {
        const char* name;
        std::vector<std::string> helpers;
        bool holdPort;
        const char* expected;
    };
    const Case cases[] = {
        {"no helper", {m_folder.file("missing")}, false, "Permission denied 10013;"},
        {"a helper without the capability", {m_plain}, false, "Permission denied 10013;"},
        {"the port is in use", {m_capable}, true, "Address already in use 10048;"},
        {"the port is in use, the first helper has no capability",
         {m_plain, m_capable},
         true,
         "Address already in use 10048;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HelperLocations locations(c.helpers);
        const auto result = runIsolated([&c] {
            const LoopbackSocket holder("0.0.0.0", c.holdPort ? 260 : 0);
            if (!becomeNobody())
                return std::string("setup failed");
            ErrorLog errors;
            TudpSocket socket;
            errors.attach(socket);
            socket.Port = kPort260;
            socket.Open();
            return "opened=" + std::to_string(socket.opened) + " " + errorsOf(errors)
                + (SocketLayer::isOpen(socket.sock) ? " left-open" : "") + (noChildLeft() ? "" : " child-left");
        });
        ASSERT_TRUE(result) << "no private network namespace on this machine";
        EXPECT_EQ(*result, std::string("opened=0 ") + c.expected);
    }
}

// The helper is run only for port 260, only when the bind was refused, and
// only from a place nobody else could have put it.
TEST_F(TudpSocketBindHelper, RunsTheHelperOnlyWhenItShould)
{
    struct Case {
        const char* name;
        mode_t folderMode;
        std::int32_t port;
        bool asNobody;
        const char* expected;
        bool run;
    };
    const Case cases[] = {
        {"an ordinary user's port 260", 0755, kPort260, true, "opened=0 Permission denied 10013;", true},
        {"root binds port 260 itself", 0755, kPort260, false, "opened=1 ", false},
        {"another privileged port", 0755, swapped(80), true, "opened=0 Permission denied 10013;", false},
        {"a helper in a folder anyone may write", 0777, kPort260, true, "opened=0 Permission denied 10013;", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string helper = markingHelper("case" + std::to_string(&c - cases), c.folderMode);
        ASSERT_FALSE(helper.empty());
        const HelperLocations locations({helper});
        const auto result = runIsolated([&c] {
            if (c.asNobody && !becomeNobody())
                return std::string("setup failed");
            ErrorLog errors;
            TudpSocket socket;
            errors.attach(socket);
            socket.Port = c.port;
            socket.Open();
            return "opened=" + std::to_string(socket.opened) + " " + errorsOf(errors);
        });
        ASSERT_TRUE(result) << "no private network namespace on this machine";
        EXPECT_EQ(*result, c.expected);
        EXPECT_EQ(marked(), c.run);
    }
}

} // namespace
