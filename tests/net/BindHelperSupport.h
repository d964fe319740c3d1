#pragma once

// For the tests of the port helper: the helper this build made, copies of it
// that carry the capability as the package's does, stand-in helpers written
// as shell scripts, and what a child process needs to become an ordinary
// user in a network namespace of its own (see runIsolated).

#include "tests/net/NetTestSupport.h"

#include <QFile>
#include <QTemporaryDir>

#include <endian.h>
#include <grp.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <string>
#include <vector>

namespace bindtest {

inline constexpr uid_t kNobody = 65534;

inline std::string builtHelper()
{
    return KESTRO_BINARY_DIR "/bindhelper/kestro-bind";
}

// A folder of the test under the system's temporary folder (root's, sticky),
// that an ordinary user may enter: 0755 and the test's own.
class HelperFolder {
public:
    HelperFolder() { m_ok = m_dir.isValid() && ::chmod(QFile::encodeName(m_dir.path()).constData(), 0755) == 0; }

    bool ok() const { return m_ok; }
    std::string path() const { return QFile::encodeName(m_dir.path()).toStdString(); }
    std::string file(const std::string& name) const { return path() + "/" + name; }

    // A copy of the built helper, 0755; with `capability` it carries
    // cap_net_bind_service (permitted and effective), as the installed one
    // does. An empty text when it worked, else what failed.
    std::string copyHelper(const std::string& name, bool capability) const
    {
        const std::string target = file(name);
        if (!QFile::copy(QString::fromStdString(builtHelper()), QString::fromStdString(target)))
            return "cannot copy " + builtHelper();
        if (::chmod(target.c_str(), 0755) != 0)
            return "chmod failed";
        if (!capability)
            return {};
        vfs_cap_data caps{};
        caps.magic_etc = htole32(VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE);
        caps.data[0].permitted = htole32(CAP_TO_MASK(CAP_NET_BIND_SERVICE));
        if (::setxattr(target.c_str(), "security.capability", &caps, XATTR_CAPS_SZ_2, 0) != 0)
            return std::string("cannot set the capability: ") + std::strerror(errno);
        return {};
    }

    // A stand-in helper: a shell script with `body`, 0755.
    std::string writeScript(const std::string& name, const std::string& body) const
    {
        std::string target = file(name);
        QFile script(QString::fromStdString(target));
        if (!script.open(QIODevice::WriteOnly))
            return {};
        script.write("#!/bin/sh\n");
        script.write(body.c_str());
        script.close();
        ::chmod(target.c_str(), 0755);
        return target;
    }

private:
    QTemporaryDir m_dir;
    bool m_ok = false;
};

// In a child of runIsolated: loopback up (needs root).
inline bool loopbackUp()
{
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = sock >= 0 && ::ioctl(sock, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ::ioctl(sock, SIOCSIFFLAGS, &request) == 0;
    if (sock >= 0)
        ::close(sock);
    return up;
}

// In a child of runIsolated: from here on an ordinary user, for whom ports
// below 1024 are privileged.
inline bool becomeNobody()
{
    return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0
        && ::setresuid(kNobody, kNobody, kNobody) == 0;
}

// True when this process has no child left, not even one waiting to be reaped.
inline bool noChildLeft()
{
    return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

// True when UDP port 260 on any address is free in this namespace (checked by
// binding it, which needs root).
inline bool port260Free()
{
    const testsupport::LoopbackSocket probe("0.0.0.0", 260);
    return probe.bound();
}

// Runs `path` with `channel` at descriptor 3 (-1: nothing there), then `args`
// and `env`, no other descriptor but 0 to 2; its exit status, or -1 when it
// did not end by itself within 10 s.
inline int runDirectly(const std::string& path, int channel, const std::vector<std::string>& args = {},
                       const std::vector<std::string>& env = {})
{
    std::vector<std::string> argStrings{"kestro-bind"};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(argStrings.size() + 1);
    for (std::string& arg : argStrings)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = env;
    std::vector<char*> envp;
    envp.reserve(envStrings.size() + 1);
    for (std::string& entry : envStrings)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        if (channel < 0)
            ::close(3);
        else if (channel == 3)
            ::fcntl(3, F_SETFD, 0);
        else if (::dup2(channel, 3) != 3)
            ::_exit(126);
        ::close_range(4, ~0U, 0);
        ::execve(path.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    if (child < 0)
        return -1;
    for (int waited = 0; waited < 1000; ++waited) {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        ::usleep(10000);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return -1;
}

} // namespace bindtest
