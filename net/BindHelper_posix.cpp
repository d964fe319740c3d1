#include "net/BindHelper.h"

#include "bindhelper/BindProtocol.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace BindHelper {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex& locationsMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::vector<std::string>& testLocations()
{
    static std::vector<std::string> paths;
    return paths;
}

void closeAll(const std::vector<int>& fds)
{
    for (const int fd : fds)
        ::close(fd);
}

int intOption(int fd, int name)
{
    int value = -1;
    socklen_t size = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, name, &value, &size) != 0)
        return -1;
    return value;
}

// What the helper hands over must be what it promises: a UDP socket bound to
// 0.0.0.0 port 260.
bool isPortSocket(int fd)
{
    if (intOption(fd, SO_DOMAIN) != AF_INET || intOption(fd, SO_TYPE) != SOCK_DGRAM
        || intOption(fd, SO_PROTOCOL) != IPPROTO_UDP)
        return false;
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    socklen_t size = sizeof address;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0 && address.sin_family == AF_INET
        && address.sin_port == htons(KESTRO_BIND_PORT) && address.sin_addr.s_addr == htonl(INADDR_ANY);
}

// The helper gets the channel at its fixed number, /dev/null as input and
// output, stderr (for the loader's complaints, developers only), and nothing
// else of ours; no environment; default signal handling, nothing blocked.
pid_t spawn(const std::string& path, int channel)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (::posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    if (::posix_spawnattr_init(&attributes) != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    pid_t pid = -1;
    if (::posix_spawn_file_actions_adddup2(&actions, channel, KESTRO_BIND_CHANNEL_FD) == 0
        && ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0
        && ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0
        && ::posix_spawn_file_actions_addclosefrom_np(&actions, KESTRO_BIND_CHANNEL_FD + 1) == 0
        && ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0
        && ::posix_spawnattr_setsigmask(&attributes, &none) == 0
        && ::posix_spawnattr_setsigdefault(&attributes, &all) == 0) {
        char name[] = "kestro-bind";
        char* argv[] = {name, nullptr};
        char* envp[] = {nullptr};
        if (::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, envp) != 0)
            pid = -1;
    }
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The helper's one message, read by `deadline`.
Answer receive(int channel, Clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return {};
        pollfd waiting{channel, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(left));
        if (ready > 0)
            break;
        if (ready < 0 && errno != EINTR)
            return {};
    }
    std::int32_t result = -1;
    iovec part{&result, sizeof result};
    // Room for more descriptors than promised, so surplus ones arrive here
    // and are closed instead of being lost in a truncation.
    union {
        char bytes[CMSG_SPACE(sizeof(int) * 4)];
        cmsghdr align;
    } control;
    msghdr message;
    std::memset(&message, 0, sizeof message);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof control.bytes;
    const ssize_t length = ::recvmsg(channel, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (length < 0)
        return {};
    std::vector<int> fds;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
            continue;
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
            fds.push_back(fd);
        }
    }
    const bool whole = length == KESTRO_BIND_MESSAGE_SIZE && (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0;
    Answer answer;
    if (whole && result == 0 && fds.size() == 1 && isPortSocket(fds.front())) {
        answer.fd = fds.front();
        return answer;
    }
    closeAll(fds);
    // An errno: a small positive number, and no descriptor with it.
    if (whole && result > 0 && result < 4096 && fds.empty())
        answer.bindErrno = result;
    return answer;
}

// Whatever is left of the helper once its answer is in (or overdue) is
// ended; a helper that has exited already is only reaped. The pid cannot
// name another process: it stays ours until waitpid reaps it.
void reap(pid_t pid)
{
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
}

bool ownedHere(const struct stat& status)
{
    return status.st_uid == 0 || status.st_uid == ::geteuid();
}

bool writableByOthers(const struct stat& status)
{
    return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

} // namespace

Answer ask(const std::string& path, std::chrono::milliseconds timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return {};
    // The helper's end is moved above the channel number first, so that the
    // dup2 into the child always makes a new, inheritable descriptor.
    const int theirs = ::fcntl(pair[1], F_DUPFD_CLOEXEC, KESTRO_BIND_CHANNEL_FD + 1);
    ::close(pair[1]);
    if (theirs < 0) {
        ::close(pair[0]);
        return {};
    }
    const pid_t pid = spawn(path, theirs);
    ::close(theirs);
    Answer answer;
    if (pid > 0) {
        answer = receive(pair[0], deadline);
        reap(pid);
    }
    ::close(pair[0]);
    return answer;
}

Answer askForPort()
{
    Answer last;
    for (const std::string& path : locations()) {
        if (!trusted(path))
            continue;
        const Answer answer = ask(path);
        if (answer.fd >= 0)
            return answer;
        if (answer.bindErrno != 0) {
            last = answer;
            // A helper without its capability (a build's own) says so; an
            // installed one may still have it.
            if (answer.bindErrno != EACCES && answer.bindErrno != EPERM)
                return answer;
        }
    }
    return last;
}

std::vector<std::string> locations()
{
    {
        const std::lock_guard lock(locationsMutex());
        if (!testLocations().empty())
            return testLocations();
    }
    std::vector<std::string> paths;
    char own[PATH_MAX];
    if (::realpath("/proc/self/exe", own) != nullptr) {
        std::string folder(own);
        folder.erase(folder.rfind('/') + 1);
        paths.push_back(folder + "bindhelper/kestro-bind");
    }
    paths.emplace_back(KESTRO_BIND_HELPER);
    return paths;
}

void setLocationsForTesting(std::vector<std::string> paths)
{
    const std::lock_guard lock(locationsMutex());
    testLocations() = std::move(paths);
}

bool trusted(const std::string& path)
{
    // Only a canonical absolute path: no symbolic link and no "." or ".."
    // anywhere, so the folders checked below are the ones the file lies in.
    char canonical[PATH_MAX];
    if (path.empty() || path.front() != '/' || ::realpath(path.c_str(), canonical) == nullptr || path != canonical)
        return false;
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || (status.st_mode & S_IXUSR) == 0
        || !ownedHere(status) || writableByOthers(status))
        return false;
    // Every folder from the file's own up to the root.
    for (std::size_t slash = path.rfind('/');; slash = path.rfind('/', slash - 1)) {
        const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
        if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || !ownedHere(status)
            || (writableByOthers(status) && (status.st_mode & S_ISVTX) == 0))
            return false;
        if (slash == 0)
            break;
    }
    return true;
}

} // namespace BindHelper
