/*
 * Tests the hand-over of a UDP socket bound to the privileged port 260: BindHelper::ask starts a
 * helper program with a local socket at descriptor 3 and returns an Answer holding either the
 * received descriptor or the errno the helper reported. Each case runs its lambda through
 * runIsolated and compares the text it returns; cases that bind port 260 are skipped unless run as
 * root. Against the built helper they check success, failure reasons and refusals; against shell
 * scripts and the fake helper they check that ask rejects malformed answers, keeps its time limit
 * and leaves no child or descriptor behind. The last tests cover trusted and locations.
 */
#include "net/BindHelper.h"
#include "tests/net/BindHelperSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>

using namespace nettest;
using namespace bindtest;

namespace {

// Condenses an Answer to text so a failed comparison shows both fields at once; the descriptor is
// shown only as yes or no because its number varies.
std::string describe(const BindHelper::Answer& answer)
{
    return "fd=" + std::string(answer.fd >= 0 ? "yes" : "no") + " errno=" + std::to_string(answer.bindErrno);
}

// fd 3 as the helper gets it from Kestro: one end of a socket pair of `type`.
struct Channel {
    // Both ends stay -1 when socketpair fails; the cases notice this through the descriptor they
    // would pass being negative.
    int ours = -1;
    int theirs = -1;
    explicit Channel(int type = SOCK_SEQPACKET)
    {
        int pair[2];
        // SOCK_CLOEXEC keeps the pair out of programs started later; runDirectly clears the flag
        // only on the copy it places at descriptor 3.
        if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, pair) == 0) {
            ours = pair[0];
            theirs = pair[1];
        }
    }
    ~Channel()
    {
        ::close(ours);
        ::close(theirs);
    }
    // Copying is deleted so each descriptor has one owner and is closed once.
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
};

TEST(BindHelper, HandsOverASocketBoundToPort260AndIsReaped)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "binding port 260 needs root";
    // port-held is expected because the received socket is still open when port260Free probes the
    // port, and reaped because ask must have waited for the helper before returning.
    const auto result = runIsolated([] {
        const BindHelper::Answer answer = BindHelper::ask(builtHelper());
        std::string seen = describe(answer);
        if (answer.fd >= 0) {
            int type = 0;
            socklen_t size = sizeof type;
            ::getsockopt(answer.fd, SOL_SOCKET, SO_TYPE, &type, &size);
            seen += " port=" + std::to_string(boundWirePort(answer.fd));
            seen += type == SOCK_DGRAM ? " udp" : " not-udp";
            // The received descriptor must be close-on-exec, so it is not passed on to any program
            // exec'd afterwards.
            seen += (::fcntl(answer.fd, F_GETFD) & FD_CLOEXEC) != 0 ? " cloexec" : " inheritable";
            seen += port260Free() ? " port-free" : " port-held";
            ::close(answer.fd);
        }
        seen += noChildLeft() ? " reaped" : " child-left";
        return seen;
    });
    ASSERT_TRUE(result) << "no private network namespace on this machine";
    EXPECT_EQ(*result, "fd=yes errno=0 port=260 udp cloexec port-held reaped");
}

TEST(BindHelper, ReportsWhyItsBindFailed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to set up the cases";
    struct Case {
        const char* name;
        bool holdPort;
        bool asNobody;
        int expectedErrno;
    };
    const Case cases[] = {
        {"the port is in use", true, false, EADDRINUSE},
        {"the helper has no capability and its user may not bind the port", false, true, EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = runIsolated([&c] {
            // Holding port 260 gives the first case EADDRINUSE; the second binds port 0 instead,
            // which the kernel fills with a free port, so port 260 stays open to a helper that may
            // bind it.
            const LoopbackSocket holder("0.0.0.0", c.holdPort ? 260 : 0);
            // Dropping to nobody comes after the holder is bound, so only the helper's bind meets
            // the privilege check; the built helper carries no capability and gets EACCES.
            if (c.asNobody && !becomeNobody())
                return std::string("cannot become nobody");
            const BindHelper::Answer answer = BindHelper::ask(builtHelper());
            if (answer.fd >= 0)
                ::close(answer.fd);
            return describe(answer) + (noChildLeft() ? " reaped" : " child-left");
        });
        ASSERT_TRUE(result) << "no private network namespace on this machine";
        EXPECT_EQ(*result, "fd=no errno=" + std::to_string(c.expectedErrno) + " reaped");
    }
}

// The helper binds nothing unless fd 3 is Kestro's channel and it was given
// no argument.
TEST(BindHelper, RefusesAnythingButItsChannel)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "binding port 260 needs root";
    // Chooses what sits at descriptor 3 when the built helper is run directly with runDirectly
    // rather than through ask.
    enum Fd3 { Nothing, DevNull, Pipe, NetworkSocket, StreamPair, Seqpacket };
    struct Case {
        const char* name;
        Fd3 fd3;
        std::vector<std::string> args;
        int expectedStatus;
    };
    // Exit status 3 marks any descriptor 3 that is not a local seqpacket socket, and status 2 any
    // argument, even an empty one; in every case port 260 must still be free afterwards.
    const Case cases[] = {
        {"no descriptor 3", Nothing, {}, 3},
        {"a file", DevNull, {}, 3},
        {"a pipe", Pipe, {}, 3},
        {"a network socket", NetworkSocket, {}, 3},
        {"a local stream socket", StreamPair, {}, 3},
        {"an argument", Seqpacket, {"--port=80"}, 2},
        {"an empty argument", Seqpacket, {""}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = runIsolated([&c] {
            int fd = -1;
            int spare = -1;
            // For a pipe the write end goes to the helper and the read end is kept as spare,
            // closed at the end of the case.
            int pipeEnds[2] = {-1, -1};
            std::unique_ptr<Channel> channel;
            switch (c.fd3) {
            case Nothing: break;
            case DevNull: fd = ::open("/dev/null", O_RDWR | O_CLOEXEC); break;
            case Pipe:
                if (::pipe2(pipeEnds, O_CLOEXEC) == 0) {
                    fd = pipeEnds[1];
                    spare = pipeEnds[0];
                }
                break;
            case NetworkSocket: fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); break;
            case StreamPair:
                channel = std::make_unique<Channel>(SOCK_STREAM);
                fd = channel->theirs;
                break;
            case Seqpacket:
                channel = std::make_unique<Channel>();
                fd = channel->theirs;
                break;
            }
            if (c.fd3 != Nothing && fd < 0)
                return std::string("no descriptor to pass");
            const int status = runDirectly(builtHelper(), fd, c.args);
            std::string seen = "status=" + std::to_string(status) + (port260Free() ? " port-free" : " port-held");
            // Only a channel can be checked for a message: a nonblocking recv that fails means the
            // helper wrote nothing before it exited.
            if (channel) {
                char byte;
                seen += ::recv(channel->ours, &byte, 1, MSG_DONTWAIT) < 0 ? " silent" : " spoke";
            }
            // A channel's ends belong to the Channel and close when it is destroyed; any other
            // descriptor is closed here.
            if (!channel && fd >= 0)
                ::close(fd);
            if (spare >= 0)
                ::close(spare);
            return seen;
        });
        ASSERT_TRUE(result) << "no private network namespace on this machine";
        const bool hadChannel = c.fd3 == StreamPair || c.fd3 == Seqpacket;
        EXPECT_EQ(*result, "status=" + std::to_string(c.expectedStatus) + " port-free" + (hadChannel ? " silent" : ""));
    }
}

// Kestro's side of the hand-over, against stand-in helpers that misbehave:
// each gives no socket and no error, within the time allowed, and leaves
// no process behind.
TEST(BindHelper, AnswersOnlyWhatIsUnderstoodAndLeavesNoProcess)
{
    // These cases bind nothing, so they run without root.
    HelperFolder folder;
    ASSERT_TRUE(folder.ok());
    struct Case {
        const char* name;
        const char* script;
        int expectedErrno;
    };
    // The answer is read as a four-byte integer: two or eight bytes are refused, as are a negative
    // value and zero without a descriptor. The octal bytes 142 0 0 0 form 98 read little-endian,
    // which is accepted as the errno even when the script then hangs, and ask must still return in
    // time and leave no child.
    const Case cases[] = {
        {"hangs", "exec sleep 30\n", 0},
        {"ends without a word", "exit 0\n", 0},
        {"sends a short message", "printf 'xy' >&3\n", 0},
        {"sends a long message", "printf 'xxxxxxxx' >&3\n", 0},
        {"sends a negative number", "printf '\\377\\377\\377\\377' >&3\n", 0},
        {"says success without a socket", "printf '\\000\\000\\000\\000' >&3\n", 0},
        {"reports an errno (98, the port in use)", "printf '\\142\\000\\000\\000' >&3\n", 98},
        {"reports an errno, then hangs", "printf '\\142\\000\\000\\000' >&3; exec sleep 30\n", 98},
        {"cannot be run", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A null script stands for a path with no file, so the helper cannot be started at all.
        const std::string path = c.script ? folder.writeScript("helper", c.script) : folder.file("missing");
        const auto result = runIsolated([&path] {
            const auto start = std::chrono::steady_clock::now();
            // Each case allows 500 ms; the three-second bound leaves room for killing and reaping
            // a hung script while still catching a wait on its full 30 s sleep.
            const BindHelper::Answer answer = BindHelper::ask(path, std::chrono::milliseconds(500));
            const auto took = std::chrono::steady_clock::now() - start;
            if (answer.fd >= 0)
                ::close(answer.fd);
            return describe(answer) + (took < std::chrono::seconds(3) ? " in-time" : " late")
                + (noChildLeft() ? " reaped" : " child-left");
        });
        ASSERT_TRUE(result) << "no private network namespace on this machine";
        EXPECT_EQ(*result, "fd=no errno=" + std::to_string(c.expectedErrno) + " in-time reaped");
    }
}

// Counts entries of /proc/self/fd. The directory iterator's own descriptor is among them, but it
// is counted in the same way each time, so comparing two counts still holds.
int openDescriptors()
{
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// Kestro takes only what the helper promises, one UDP socket bound to port
// 260 of every address, and keeps no descriptor of anything else.
TEST(BindHelper, TakesOnlyAUdpSocketOnPort260OfEveryAddress)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the stand-in binds port 260, which needs root";
    HelperFolder folder;
    ASSERT_TRUE(folder.ok());
    struct Case {
        const char* name; // the stand-in's mode (tests/net/FakeBindHelper.cpp)
        bool taken;
    };
    // Only the first mode is accepted; a socket on another port, on loopback only, over TCP, a
    // second socket, or a socket sent with an errno all give no descriptor and errno 0.
    const Case cases[] = {
        {"udp-any-260", true},  {"udp-any-other", false},   {"udp-loopback-260", false},
        {"tcp-any-260", false}, {"two-udp-any-260", false}, {"error-with-socket", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.file(c.name);
        // The fake helper picks its behaviour from its own file name, so each copy is named after
        // its mode.
        ASSERT_TRUE(QFile::copy(KESTRO_BINARY_DIR "/tests/fake_bind_helper", QString::fromStdString(path)));
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
        const auto result = runIsolated([&path] {
            // Equal counts before and after show that descriptors ask received and rejected were
            // closed, not merely ignored.
            const int before = openDescriptors();
            const BindHelper::Answer answer = BindHelper::ask(path);
            const bool bound260 = answer.fd >= 0 && boundWirePort(answer.fd) == 260;
            if (answer.fd >= 0)
                ::close(answer.fd);
            return describe(answer) + (bound260 ? " on-260" : "")
                + (openDescriptors() == before ? " nothing-kept" : " kept-descriptors");
        });
        ASSERT_TRUE(result) << "no private network namespace on this machine";
        EXPECT_EQ(*result, c.taken ? "fd=yes errno=0 on-260 nothing-kept" : "fd=no errno=0 nothing-kept");
    }
}

// What the helper starts with: no environment, no argument, no descriptor of
// Kestro's but the channel at 3, no blocked signal.
TEST(BindHelper, StartsTheHelperWithNothingOfOurs)
{
    HelperFolder folder;
    ASSERT_TRUE(folder.ok());
    // Descriptors of ours that a careless start would pass on: one
    // inheritable, one close-on-exec.
    const int inheritable = ::open("/dev/null", O_RDONLY);
    const int closeOnExec = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Both must be above 3 so that a leak shows as its own entry instead of landing on the
    // channel's number.
    ASSERT_GT(inheritable, 3);
    ASSERT_GT(closeOnExec, 3);
    const std::string out = folder.file("seen");
    const std::string fds = std::to_string(inheritable) + " " + std::to_string(closeOnExec);
    // dash exports PWD by itself. The shell's signal mask is read without a
    // fork: dash blocks every signal while it forks, which a child would see.
    const std::string script = "{\n"
                               "echo \"args=$#\"\n"
                               "echo \"env=$(env | grep -v '^PWD=' | tr '\\n' ' ')\"\n"
                               "echo \"fd3=$(readlink /proc/$$/fd/3 | cut -d: -f1)\"\n"
                               "for fd in "
        + fds
        + "; do [ -e /proc/$$/fd/$fd ] && echo \"leaked $fd\"; done\n"
          "while read -r line; do case $line in SigBlk*) echo \"$line\";; esac; done </proc/$$/status\n"
          "} >"
        + out + "\n";
    // The script records what it sees in out, since ask returns only an Answer; fd3 reads back as
    // socket because readlink gives socket:[inode] and cut keeps what precedes the colon.
    const std::string path = folder.writeScript("helper", script);
    const auto result = runIsolated([&path, &out] {
        ::setenv("LD_PRELOAD", "/nonexistent/evil.so", 1);
        ::setenv("QT_PLUGIN_PATH", "/nonexistent", 1);
        // Blocking SIGTERM here checks that the helper starts with an empty mask, the all-zero
        // SigBlk line expected; the two variables set above must likewise not reach it, leaving
        // env= empty.
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGTERM);
        ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
        // The Answer is ignored, since the script sends nothing; the 2 s limit only gives it time
        // to finish writing its file.
        BindHelper::ask(path, std::chrono::milliseconds(2000));
        QFile seen(QString::fromStdString(out));
        return seen.open(QIODevice::ReadOnly) ? seen.readAll().toStdString() : std::string("no output");
    });
    ::close(inheritable);
    ::close(closeOnExec);
    ASSERT_TRUE(result) << "no private network namespace on this machine";
    // No leaked line may appear, so the exact match also proves neither descriptor reached the
    // helper.
    EXPECT_EQ(*result, "args=0\nenv=\nfd3=socket\nSigBlk:\t0000000000000000\n");
}

TEST(BindHelper, TrustsOnlyFilesNobodyElseCanHavePlaced)
{
    HelperFolder folder;
    ASSERT_TRUE(folder.ok());
    // copyHelper returns empty text on success; without the capability the copy only serves as a
    // file to judge.
    ASSERT_EQ(folder.copyHelper("kestro-bind", false), "");
    const std::string good = folder.file("kestro-bind");
    // Each mkdir is followed by chmod because the umask can clear permission bits that mkdir was
    // asked for.
    ASSERT_EQ(::mkdir(folder.file("open").c_str(), 0777), 0);
    ASSERT_EQ(::chmod(folder.file("open").c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(folder.file("sticky").c_str(), 01777), 0);
    ASSERT_EQ(::chmod(folder.file("sticky").c_str(), 01777), 0);
    ASSERT_EQ(::mkdir(folder.file("theirs").c_str(), 0755), 0);
    const std::string inOpen = folder.file("open/kestro-bind");
    const std::string inSticky = folder.file("sticky/kestro-bind");
    const std::string inTheirs = folder.file("theirs/kestro-bind");
    const std::string groupWritable = folder.file("group-writable");
    const std::string notExecutable = folder.file("not-executable");
    const std::string foreign = folder.file("foreign");
    for (const std::string& copy : {inOpen, inSticky, inTheirs, groupWritable, notExecutable, foreign})
        ASSERT_TRUE(QFile::copy(QString::fromStdString(good), QString::fromStdString(copy)));
    ASSERT_EQ(::chmod(groupWritable.c_str(), 0775), 0);
    ASSERT_EQ(::chmod(notExecutable.c_str(), 0644), 0);
    ASSERT_EQ(::symlink(good.c_str(), folder.file("link").c_str()), 0);
    // Giving files to another user needs root, so those cases run only then.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
        ASSERT_EQ(::chown(folder.file("theirs").c_str(), 4242, 4242), 0);
    }

    struct Case {
        const char* name;
        std::string path;
        bool trusted;
    };
    // Trusted needs an absolute path naming an executable regular file of ours, not a symlink and
    // not reached through .., writable by no one else, in a folder others cannot write unless it
    // is sticky; open/../kestro-bind is refused even though it names the good file.
    const Case cases[] = {
        {"a file of ours in a folder of ours", good, true},
        {"a file of ours in a sticky folder", inSticky, true},
        {"in a folder anyone may write", inOpen, false},
        {"a file others may write", groupWritable, false},
        {"a file that cannot be run", notExecutable, false},
        {"a symbolic link", folder.file("link"), false},
        {"a path through ..", folder.file("open/../kestro-bind"), false},
        {"a relative path", "kestro-bind", false},
        {"an empty path", "", false},
        {"a folder", folder.path(), false},
        {"a missing file", folder.file("missing"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BindHelper::trusted(c.path), c.trusted);
    }
    if (root) {
        SCOPED_TRACE("another user's");
        EXPECT_FALSE(BindHelper::trusted(foreign)) << "a file of another user";
        EXPECT_FALSE(BindHelper::trusted(inTheirs)) << "in a folder of another user";
    }
}

TEST(BindHelper, LooksBesideTheProgramThenWhereThePackagePutsIt)
{
    char own[PATH_MAX];
    ASSERT_NE(::realpath("/proc/self/exe", own), nullptr);
    std::string folder(own);
    // Keeps the trailing slash so the expected path can be appended directly.
    folder.erase(folder.rfind('/') + 1);
    const std::vector<std::string> paths = BindHelper::locations();
    // Exactly two places: the bindhelper folder beside the running program first, then the
    // package's fixed path.
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0], folder + "bindhelper/kestro-bind");
    EXPECT_EQ(paths[1], "/usr/libexec/kestro/kestro-bind");
}

} // namespace
