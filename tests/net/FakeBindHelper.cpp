// A stand-in for the port helper that hands over the wrong thing, for the
// tests of what Kestro accepts (BindHelper_test.cpp). It is started as the
// real one is, with no argument and no environment, so the name of its file
// says what it sends:
//   udp-any-260        what the real helper sends (a UDP socket on 0.0.0.0:260)
//   udp-any-other      a UDP socket on 0.0.0.0 and a port the kernel picks
//   udp-loopback-260   a UDP socket on 127.0.0.1:260
//   tcp-any-260        a TCP socket on 0.0.0.0:260
//   two-udp-any-260    two UDP sockets on 0.0.0.0:260 (SO_REUSEADDR)
//   error-with-socket  an errno (98) together with a socket

#include "bindhelper/BindProtocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

int boundSocket(int type, const char* address, int port)
{
    const int sock = ::socket(AF_INET, type, 0);
    const int on = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &where.sin_addr);
    if (::bind(sock, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0)
        ::_exit(10);
    return sock;
}

} // namespace

int main()
{
    char self[PATH_MAX] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) < 0)
        return 11;
    const std::string mode = std::strrchr(self, '/') + 1;
    std::int32_t result = 0;
    std::vector<int> fds;
    if (mode == "udp-any-260")
        fds = {boundSocket(SOCK_DGRAM, "0.0.0.0", 260)};
    else if (mode == "udp-any-other")
        fds = {boundSocket(SOCK_DGRAM, "0.0.0.0", 0)};
    else if (mode == "udp-loopback-260")
        fds = {boundSocket(SOCK_DGRAM, "127.0.0.1", 260)};
    else if (mode == "tcp-any-260")
        fds = {boundSocket(SOCK_STREAM, "0.0.0.0", 260)};
    else if (mode == "two-udp-any-260")
        fds = {boundSocket(SOCK_DGRAM, "0.0.0.0", 260), boundSocket(SOCK_DGRAM, "0.0.0.0", 260)};
    else if (mode == "error-with-socket") {
        result = 98;
        fds = {boundSocket(SOCK_DGRAM, "0.0.0.0", 260)};
    } else
        return 12;

    iovec part{&result, sizeof result};
    std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
    return ::sendmsg(KESTRO_BIND_CHANNEL_FD, &message, 0) == sizeof result ? 0 : 13;
}
