#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The socket calls TudpSocket makes, over POSIX sockets, with every failure
// reported as a Winsock error number so the component's error table and texts
// hold unchanged. The last failure is kept per thread, like WSAGetLastError.
//
// Only sockets this layer opened and has not closed yet are passed to the OS.
// POSIX hands a closed descriptor's number to the next file or socket the
// process opens, so a call on a stale handle would otherwise read, write or
// close something that is not ours; such a call fails with 10038 instead,
// which is also what Winsock says for a handle that names no socket.
namespace SocketLayer {

using Handle = std::intptr_t;
inline constexpr Handle kInvalidSocket = -1;

// Winsock numbers the component raises by name.
inline constexpr int kErrorInvalidArgument = 10022;     // WSAEINVAL
inline constexpr int kErrorAddressNotAvailable = 10049; // WSAEADDRNOTAVAIL
inline constexpr int kErrorWouldBlock = 10035;          // WSAEWOULDBLOCK
inline constexpr int kErrorNotSocket = 10038;           // WSAENOTSOCK
inline constexpr int kErrorMessageSize = 10040;         // WSAEMSGSIZE

// The one errno to Winsock table. An errno without a Winsock counterpart is
// passed through: every errno lies below 10000, so it cannot be mistaken for
// a Winsock number and its text reads "Not a WinSock error".
int winsockError(int errnoValue);

int lastError();
void setLastError(int winsockNumber);

// The socket layer needs no start-up or clean-up here: both give 0.
int startup();
int cleanup();

// The protocol number of "udp" from the protocol database, IPPROTO_UDP when
// the database has no such entry.
int udpProtocol();

// An AF_INET datagram socket, close-on-exec; kInvalidSocket on failure.
Handle openDatagramSocket(int protocol);
bool enableBroadcast(Handle handle);
// Binds to any local address. `port` is a port value in socket-address byte
// order: its two low bytes go into the address as they lie in memory.
// Where this process may not bind port 260 (10013), the port helper binds it
// (net/BindHelper.h) and its socket takes the handle's place, with every
// setting made through this layer; the helper's own failure is reported
// (10048 for a port in use), and 10013 stands when no helper answers.
bool bindPort(Handle handle, std::int32_t port);
bool makeNonBlocking(Handle handle);
// Asks for a receive buffer of `bytes`: past the system's limit only where
// the process may (CAP_NET_ADMIN), else up to the limit. Never fails.
void enlargeReceiveBuffer(Handle handle, int bytes);
// True when a datagram waits to be read.
bool hasPendingDatagram(Handle handle);
bool closeSocket(Handle handle);
// True while `handle` names a socket this layer opened and has not closed.
bool isOpen(Handle handle);

// One datagram to `addr` (network byte order) and `port` (socket-address byte
// order). The number of bytes sent, or -1.
int sendTo(Handle handle, const void* bytes, int length, std::uint32_t addr, std::int32_t port);

// One datagram into `buffer`, at most `capacity` bytes. A longer datagram
// fails with 10040 after its first `capacity` bytes were stored, and the rest
// of it is lost. The number of bytes received, or -1.
int receiveFrom(Handle handle, void* buffer, int capacity, std::uint32_t& addr, std::int32_t& port);

// inet_addr: the address in network byte order, all ones when the text is not
// a dotted address (so "255.255.255.255" cannot be told from a failure).
std::uint32_t parseAddress(const char* text);
// The first IPv4 address of a host name; nothing when the resolver finds none.
std::optional<std::uint32_t> lookupAddress(const char* name);
// The name of an IPv4 address; nothing when the resolver finds none.
std::optional<std::string> lookupName(std::uint32_t addr);

} // namespace SocketLayer
