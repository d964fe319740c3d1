#include "net/SocketLayer.h"

#include "bindhelper/BindProtocol.h"
#include "net/BindHelper.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

namespace SocketLayer {

namespace {

struct ErrnoToWinsock {
    int errnoValue;
    int winsock;
};

// errno -> Winsock number. EBADF is 10038, not 10009: a handle that names no
// socket is what Winsock reports as "Socket operation on non-socket".
constexpr ErrnoToWinsock kErrorTable[] = {
    {EINTR, 10004},           {EPERM, 10013}, // a firewall's refusal
    {EACCES, 10013},          {EFAULT, 10014},       {EINVAL, 10022},        {EMFILE, 10024},
    {ENFILE, 10024},          {EWOULDBLOCK, 10035},  {EAGAIN, 10035},        {EINPROGRESS, 10036},
    {EALREADY, 10037},        {EBADF, 10038},        {ENOTSOCK, 10038},      {EDESTADDRREQ, 10039},
    {EMSGSIZE, 10040},        {EPROTOTYPE, 10041},   {ENOPROTOOPT, 10042},   {EPROTONOSUPPORT, 10043},
#ifdef ESOCKTNOSUPPORT
    {ESOCKTNOSUPPORT, 10044},
#endif
    {EOPNOTSUPP, 10045},      {ENOTSUP, 10045},
#ifdef EPFNOSUPPORT
    {EPFNOSUPPORT, 10046},
#endif
    {EAFNOSUPPORT, 10047},    {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050},
    {ENETUNREACH, 10051},     {ENETRESET, 10052},    {ECONNABORTED, 10053},  {ECONNRESET, 10054},
    {ENOBUFS, 10055},         {ENOMEM, 10055},       {EISCONN, 10056},       {ENOTCONN, 10057},
#ifdef ESHUTDOWN
    {ESHUTDOWN, 10058},
#endif
    {EPIPE, 10058},
#ifdef ETOOMANYREFS
    {ETOOMANYREFS, 10059},
#endif
    {ETIMEDOUT, 10060},       {ECONNREFUSED, 10061}, {ELOOP, 10062},         {ENAMETOOLONG, 10063},
#ifdef EHOSTDOWN
    {EHOSTDOWN, 10064},
#endif
    {EHOSTUNREACH, 10065},    {ENOTEMPTY, 10066},
#ifdef EPROCLIM
    {EPROCLIM, 10067},
#endif
#ifdef EUSERS
    {EUSERS, 10068},
#endif
    {EDQUOT, 10069},          {ESTALE, 10070},
#ifdef EREMOTE
    {EREMOTE, 10071},
#endif
};

thread_local int t_lastError = 0;

std::mutex& openSocketsMutex()
{
    static std::mutex mutex;
    return mutex;
}

// What this layer set on a socket, so that a socket the port helper hands
// over in its place can be given the same.
struct Settings {
    bool broadcast = false;
    bool nonBlocking = false;
    int receiveBuffer = 0; // bytes asked for; 0: never enlarged
};

std::map<Handle, Settings>& openSockets()
{
    static std::map<Handle, Settings> sockets;
    return sockets;
}

// Runs `use` on the settings of an open socket, under the lock.
template <typename Use> void withSettings(Handle handle, Use use)
{
    const std::lock_guard lock(openSocketsMutex());
    const auto found = openSockets().find(handle);
    if (found != openSockets().end())
        use(found->second);
}

bool failWithErrno()
{
    t_lastError = winsockError(errno);
    return false;
}

int failedCount()
{
    failWithErrno();
    return -1;
}

// A call on a handle that is not one of our open sockets never reaches the OS.
bool ours(Handle handle)
{
    if (isOpen(handle))
        return true;
    t_lastError = kErrorNotSocket;
    return false;
}

int fd(Handle handle)
{
    return static_cast<int>(handle);
}

// The port value's two low bytes, least significant first, are the port field
// as it lies in memory; no byte-order conversion on any host.
sockaddr_in makeAddress(std::uint32_t addr, std::int32_t port)
{
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    const auto value = static_cast<std::uint32_t>(port);
    const unsigned char portBytes[2] = {static_cast<unsigned char>(value & 0xFF),
                                        static_cast<unsigned char>((value >> 8) & 0xFF)};
    std::memcpy(&address.sin_port, portBytes, sizeof portBytes);
    std::memcpy(&address.sin_addr.s_addr, &addr, sizeof addr);
    return address;
}

std::int32_t portOf(const sockaddr_in& address)
{
    unsigned char portBytes[2];
    std::memcpy(portBytes, &address.sin_port, sizeof portBytes);
    return static_cast<std::int32_t>(portBytes[0] | (portBytes[1] << 8));
}

void setReceiveBuffer(int fd, int bytes)
{
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

bool setNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool setBroadcast(int fd)
{
    const int on = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0;
}

// Where this process may not use port 260 (ports below 1024 are kept for
// privileged programs), the port helper binds it: its socket takes the
// place of the handle's own, under the same number, with every setting this
// layer made on the handle. A helper that reports a failure of its own bind
// (the port in use: 10048) speaks for the port; when no helper answers, the
// refusal stands (10013).
bool bindThroughHelper(Handle handle)
{
    const BindHelper::Answer answer = BindHelper::askForPort();
    if (answer.fd < 0) {
        if (answer.bindErrno != 0)
            t_lastError = winsockError(answer.bindErrno);
        return false;
    }
    Settings settings;
    withSettings(handle, [&settings](const Settings& made) { settings = made; });
    const bool placed = ::dup3(answer.fd, fd(handle), O_CLOEXEC) >= 0
        && (!settings.broadcast || setBroadcast(fd(handle))) && (!settings.nonBlocking || setNonBlocking(fd(handle)));
    const int saved = errno;
    ::close(answer.fd);
    if (!placed) {
        t_lastError = winsockError(saved);
        return false;
    }
    if (settings.receiveBuffer > 0)
        setReceiveBuffer(fd(handle), settings.receiveBuffer);
    return true;
}

} // namespace

int winsockError(int errnoValue)
{
    for (const auto& entry : kErrorTable) {
        if (entry.errnoValue == errnoValue)
            return entry.winsock;
    }
    return errnoValue;
}

int lastError()
{
    return t_lastError;
}

void setLastError(int winsockNumber)
{
    t_lastError = winsockNumber;
}

int startup()
{
    return 0;
}

int cleanup()
{
    return 0;
}

int udpProtocol()
{
    // The protocol database is read only here, on the GUI thread.
    if (const protoent* entry = ::getprotobyname("udp"))
        return entry->p_proto;
    return IPPROTO_UDP;
}

Handle openDatagramSocket(int protocol)
{
#ifdef SOCK_CLOEXEC
    const int result = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
#else
    int result = ::socket(AF_INET, SOCK_DGRAM, protocol);
    if (result >= 0 && ::fcntl(result, F_SETFD, FD_CLOEXEC) != 0) {
        const int saved = errno;
        ::close(result);
        errno = saved;
        result = -1;
    }
#endif
    if (result < 0) {
        failWithErrno();
        return kInvalidSocket;
    }
    const std::lock_guard lock(openSocketsMutex());
    openSockets()[result] = Settings{};
    return result;
}

bool enableBroadcast(Handle handle)
{
    if (!ours(handle))
        return false;
    if (!setBroadcast(fd(handle)))
        return failWithErrno();
    withSettings(handle, [](Settings& settings) { settings.broadcast = true; });
    return true;
}

bool bindPort(Handle handle, std::int32_t port)
{
    if (!ours(handle))
        return false;
    const sockaddr_in address = makeAddress(0, port);
    if (::bind(fd(handle), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return true;
    const int refusal = errno;
    failWithErrno();
    if (refusal == EACCES && address.sin_port == htons(KESTRO_BIND_PORT))
        return bindThroughHelper(handle);
    return false;
}

bool makeNonBlocking(Handle handle)
{
    if (!ours(handle))
        return false;
    if (!setNonBlocking(fd(handle)))
        return failWithErrno();
    withSettings(handle, [](Settings& settings) { settings.nonBlocking = true; });
    return true;
}

void enlargeReceiveBuffer(Handle handle, int bytes)
{
    if (!isOpen(handle))
        return;
    setReceiveBuffer(fd(handle), bytes);
    withSettings(handle, [bytes](Settings& settings) { settings.receiveBuffer = bytes; });
}

bool hasPendingDatagram(Handle handle)
{
    char probe = 0;
    return isOpen(handle) && ::recv(fd(handle), &probe, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
}

bool closeSocket(Handle handle)
{
    {
        const std::lock_guard lock(openSocketsMutex());
        if (openSockets().erase(handle) == 0) {
            t_lastError = kErrorNotSocket;
            return false;
        }
    }
    // The descriptor is released even when close reports an error.
    if (::close(fd(handle)) != 0)
        return failWithErrno();
    return true;
}

bool isOpen(Handle handle)
{
    const std::lock_guard lock(openSocketsMutex());
    return openSockets().count(handle) != 0;
}

int sendTo(Handle handle, const void* bytes, int length, std::uint32_t addr, std::int32_t port)
{
    if (!ours(handle))
        return -1;
    if (length < 0) {
        t_lastError = kErrorInvalidArgument;
        return -1;
    }
    // Address 0 (what a failed lookup leaves) is no destination: Linux would
    // deliver it to this machine itself, where Winsock refuses it.
    if (addr == 0) {
        t_lastError = kErrorAddressNotAvailable;
        return -1;
    }
    const sockaddr_in address = makeAddress(addr, port);
    // MSG_NOSIGNAL: a send must never raise SIGPIPE and end the program.
    const ssize_t sent = ::sendto(fd(handle), bytes, static_cast<size_t>(length), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (sent < 0)
        return failedCount();
    return static_cast<int>(sent);
}

int receiveFrom(Handle handle, void* buffer, int capacity, std::uint32_t& addr, std::int32_t& port)
{
    if (!ours(handle))
        return -1;
    if (capacity < 0) {
        t_lastError = kErrorInvalidArgument;
        return -1;
    }
    sockaddr_in sender;
    std::memset(&sender, 0, sizeof sender);
    iovec part{buffer, static_cast<size_t>(capacity)};
    msghdr message;
    std::memset(&message, 0, sizeof message);
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // With MSG_TRUNC the result is the datagram's true length; msg_flags says
    // the same on every POSIX system.
    const ssize_t received = ::recvmsg(fd(handle), &message, MSG_TRUNC);
    if (received < 0)
        return failedCount();
    if ((message.msg_flags & MSG_TRUNC) != 0 || received > capacity) {
        t_lastError = kErrorMessageSize;
        return -1;
    }
    std::memcpy(&addr, &sender.sin_addr.s_addr, sizeof addr);
    port = portOf(sender);
    return static_cast<int>(received);
}

std::uint32_t parseAddress(const char* text)
{
    return ::inet_addr(text);
}

std::optional<std::uint32_t> lookupAddress(const char* name)
{
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr)
        return std::nullopt;
    std::optional<std::uint32_t> result;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
            const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            std::uint32_t addr = 0;
            std::memcpy(&addr, &address->sin_addr.s_addr, sizeof addr);
            result = addr;
            break;
        }
    }
    ::freeaddrinfo(found);
    return result;
}

std::optional<std::string> lookupName(std::uint32_t addr)
{
    const sockaddr_in address = makeAddress(addr, 0);
    char name[NI_MAXHOST];
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof address, name, sizeof name, nullptr, 0,
                      NI_NAMEREQD)
        != 0)
        return std::nullopt;
    return std::string(name);
}

} // namespace SocketLayer
