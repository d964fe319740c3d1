/* kestro-bind: the one program of the package that holds the capability
 * cap_net_bind_service. It binds a UDP socket to 0.0.0.0 port 260 and hands
 * it to the Kestro that started it (bindhelper/BindProtocol.h), then exits.
 *
 * It takes nothing from outside: no argument (it refuses to run with any),
 * no environment variable, no file. Whoever can run it gets a socket on port
 * 260 and nothing else, which is what the package grants every user. */

#define _DEFAULT_SOURCE /* SO_DOMAIN */

#include "bindhelper/BindProtocol.h"

#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

enum {
    kHandedOver = 0,
    kBindFailed = 1, /* reported on the channel */
    kArguments = 2,
    kNoChannel = 3,
    kSendFailed = 4
};

/* The channel must be what Kestro passes: a connected AF_UNIX sequenced-packet
 * socket. Anything else (a file, a pipe, a network socket, nothing) is refused
 * before a port is bound. */
static int isChannel(int fd)
{
    struct stat status;
    int domain = 0;
    int type = 0;
    socklen_t size = sizeof domain;
    if (fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode))
        return 0;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_UNIX)
        return 0;
    size = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_SEQPACKET;
}

/* A UDP socket on 0.0.0.0 port 260, or -1 with errno set. */
static int bindPort(void)
{
    struct sockaddr_in address;
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (sock < 0)
        return -1;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(KESTRO_BIND_PORT);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(sock, (const struct sockaddr*)&address, sizeof address) != 0) {
        const int saved = errno;
        close(sock);
        errno = saved;
        return -1;
    }
    return sock;
}

/* One message: the result, and the socket when there is one. */
static int report(int channel, int32_t result, int sock)
{
    union {
        char bytes[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } control;
    struct iovec part;
    struct msghdr message;
    memset(&control, 0, sizeof control);
    memset(&message, 0, sizeof message);
    part.iov_base = &result;
    part.iov_len = sizeof result;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (sock >= 0) {
        struct cmsghdr* header;
        message.msg_control = control.bytes;
        message.msg_controllen = sizeof control.bytes;
        header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(header), &sock, sizeof sock);
    }
    return sendmsg(channel, &message, MSG_NOSIGNAL) == (ssize_t)sizeof result;
}

int main(int argc, char** argv)
{
    int sock;
    int32_t result = 0;
    (void)argv;
    _Static_assert(sizeof(int32_t) == KESTRO_BIND_MESSAGE_SIZE, "message size");
    if (argc != 1)
        return kArguments;
    if (!isChannel(KESTRO_BIND_CHANNEL_FD))
        return kNoChannel;
    sock = bindPort();
    if (sock < 0)
        result = errno;
    if (!report(KESTRO_BIND_CHANNEL_FD, result, sock))
        return kSendFailed;
    return sock >= 0 ? kHandedOver : kBindFailed;
}
