/*
 * Exercises TudpSocket's datagram path on loopback: Open binds the Port value and prepares the
 * descriptor, SetLocation and setSendport pick the destination, and SendBuffer and ReceiveBuffer
 * move one datagram, with ReceiveBuffer filling a ThostAbout that describes the sender. Failures
 * are checked only through an attached ErrorLog, as Winsock-style numbers and messages that
 * SocketLayer::winsockError derives from errno. Port values stay in socket-address byte order
 * throughout, so the tests turn wire ports into that form with swapped before handing them over.
 * The test that binds the privileged wire port 260 runs inside runIsolated and skips when no
 * private network namespace is available.
 */
#include "net/SocketLayer.h"
#include "net/TudpSocket.h"
#include "tests/net/NetTestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>

using namespace nettest;

namespace {

// Copies the four bytes as they lie in memory, so an address held in network order reads 127, 0,
// 0, 1 on any host.
std::array<unsigned char, 4> bytesOf(std::uint32_t addr)
{
    std::array<unsigned char, 4> bytes{};
    std::memcpy(bytes.data(), &addr, 4);
    return bytes;
}

// Sends a full record of pattern bytes from `sender` to `receiver`'s port
// at `location` and waits until it is there.
void sendFullRecord(TudpSocket& sender, const TudpSocket& receiver, const QByteArray& location, QByteArray& sent)
{
    sender.SetLocation(location);
    // receiver.Port is already in socket-address byte order, the same form setSendport takes, so
    // it passes through unconverted.
    sender.setSendport(receiver.Port);
    sent = pattern(532);
    int length = 532;
    sender.SendBuffer(sent.constData(), length);
    EXPECT_EQ(length, 532);
    // The socket is nonblocking, so waiting here lets the caller read at once; a read before the
    // datagram arrives would report 10035 instead.
    ASSERT_TRUE(LoopbackSocket::waitReadable(receiver.sock));
}

TEST(TudpSocket, StartsClosedWithNothingSet)
{
    TudpSocket socket;
    EXPECT_FALSE(socket.opened);
    EXPECT_EQ(socket.Port, 0);
    EXPECT_FALSE(socket.ReverseDNS);
    EXPECT_EQ(socket.sendport(), 0);
    EXPECT_EQ(socket.Location(), QByteArray());
}

TEST(TudpSocket, SendsAndReceivesAFullDatagramWithItsSenderDescribed)
{
    TudpSocket receiver;
    TudpSocket sender;
    ErrorLog errors;
    errors.attach(receiver);
    errors.attach(sender);
    const int receiverWire = openOnFreePort(receiver);
    const int senderWire = openOnFreePort(sender);
    ASSERT_GT(receiverWire, 0);
    ASSERT_GT(senderWire, 0);

    QByteArray sent;
    ASSERT_NO_FATAL_FAILURE(sendFullRecord(sender, receiver, "127.0.0.1", sent));
    // A capacity of 533 for a 532-byte record, pre-filled with 0x5A, lets the test see that at
    // most capacity minus one bytes are written.
    std::array<char, 533> buffer;
    buffer.fill('\x5A');
    int length = 533;
    ThostAbout host;
    // A stale hostname shows that ReceiveBuffer replaces the field rather than leaving an old
    // value in place.
    host.hostname = "stale";
    receiver.ReceiveBuffer(buffer.data(), length, host);

    EXPECT_TRUE(errors.reports.empty());
    ASSERT_EQ(length, 532);
    EXPECT_EQ(QByteArray(buffer.data(), 532), sent);
    EXPECT_EQ(buffer[532], '\x5A') << "the last byte of the capacity is never written";
    EXPECT_EQ(host.location, "127.0.0.1");
    EXPECT_EQ(host.addrtext, "127.0.0.1");
    EXPECT_EQ(host.hostname, "NO REVERSE DNS!");
    EXPECT_EQ(bytesOf(host.addr), (std::array<unsigned char, 4>{127, 0, 0, 1}));
    // sender.Port and swapped(senderWire) are the same socket-address form of one wire port, so
    // both comparisons must agree.
    EXPECT_EQ(host.port, sender.Port) << "the sender's port is kept in socket-address byte order";
    EXPECT_EQ(host.port, swapped(senderWire));
}

TEST(TudpSocket, SendAndReceiveBeforeOpenReportNonSocket)
{
    TudpSocket socket;
    ErrorLog errors;
    errors.attach(socket);
    socket.SetLocation("127.0.0.1");
    socket.setSendport(swapped(freeWirePort()));

    const QByteArray bytes = pattern(532);
    int length = 532;
    socket.SendBuffer(bytes.constData(), length);
    // A failed send leaves length at the requested 532; the failure shows up only as a report.
    EXPECT_EQ(length, 532);

    std::array<char, 533> buffer{};
    int capacity = 533;
    ThostAbout host;
    socket.ReceiveBuffer(buffer.data(), capacity, host);
    // A failed receive leaves the capacity in length and marks the host as "error receiving".
    EXPECT_EQ(capacity, 533);
    EXPECT_EQ(host.location, "error receiving");

    // One report per call, both 10038, because the descriptor of a socket that was never opened is
    // not a socket.
    ASSERT_EQ(errors.reports.size(), 2u);
    for (const Report& report : errors.reports) {
        EXPECT_EQ(report.num, 10038);
        EXPECT_EQ(report.msg, "Socket operation on non-socket");
    }
}

TEST(TudpSocket, ASendToAddressZeroIsRefused)
{
    // A failed lookup leaves address 0; Linux would deliver that to this
    // machine itself, which no peer expects.
    const struct {
        const char* name;
        QByteArray location;
    } cases[] = {
        {"numeric 0.0.0.0", "0.0.0.0"},
        {"text too long to be a host", QByteArray(300, 'h')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TudpSocket socket;
        ErrorLog errors;
        errors.attach(socket);
        const int wire = openOnFreePort(socket);
        ASSERT_GT(wire, 0);
        socket.setSendport(swapped(wire));
        socket.SetLocation(c.location);
        // Both locations must leave dest.addr at 0 before sending, otherwise the case would test
        // an ordinary send instead of the refusal.
        ASSERT_EQ(socket.dest.addr, 0u);

        const QByteArray bytes = pattern(532);
        int length = 532;
        socket.SendBuffer(bytes.constData(), length);
        EXPECT_EQ(length, 532);
        ASSERT_EQ(errors.reports.size(), 1u);
        EXPECT_EQ(errors.reports[0].num, 10049);
        EXPECT_EQ(errors.reports[0].msg, "Can't assign requested address");
        // Zero pending bytes shows the datagram did not loop back to this socket's own port.
        EXPECT_EQ(testsupport::pendingBytes(socket.sock), 0) << "nothing came back to this socket";
    }
}

TEST(TudpSocket, EmptyReceiveReportsWouldBlockAndDescribesNothing)
{
    TudpSocket socket;
    ErrorLog errors;
    errors.attach(socket);
    ASSERT_GT(openOnFreePort(socket), 0);

    std::array<char, 533> buffer;
    buffer.fill('\x11');
    int length = 533;
    // Every field starts non-empty, so the test can see ReceiveBuffer clear all of them when
    // nothing is waiting.
    ThostAbout host{0x01020304u, "old name", "4.3.2.1", "old", 77};
    socket.ReceiveBuffer(buffer.data(), length, host);

    // With nothing to read, length keeps the capacity and the buffer's first byte stays as it was.
    EXPECT_EQ(length, 533);
    EXPECT_EQ(host.location, "error receiving");
    EXPECT_EQ(host.addr, 0u);
    EXPECT_EQ(host.hostname, QByteArray());
    EXPECT_EQ(host.addrtext, QByteArray());
    EXPECT_EQ(host.port, 0);
    EXPECT_EQ(buffer[0], '\x11');
    ASSERT_EQ(errors.reports.size(), 1u);
    EXPECT_EQ(errors.reports[0].num, 10035);
    EXPECT_EQ(errors.reports[0].msg, "Operation would block");
}

TEST(TudpSocket, SecondBindOfAPortReportsAddressInUseAndStaysClosed)
{
    TudpSocket first;
    const int wire = openOnFreePort(first);
    ASSERT_GT(wire, 0);

    TudpSocket second;
    ErrorLog errors;
    errors.attach(second);
    // Copying Port in socket-address form aims the second socket at the wire port the first
    // already holds.
    second.Port = first.Port;
    second.Open();

    EXPECT_FALSE(second.opened);
    ASSERT_EQ(errors.reports.size(), 1u);
    EXPECT_EQ(errors.reports[0].num, 10048);
    EXPECT_EQ(errors.reports[0].msg, "Address already in use");
    // After a refused bind, Open closes the descriptor it made; opened stays false.
    EXPECT_FALSE(SocketLayer::isOpen(second.sock)) << "the refused socket is closed again";
    EXPECT_TRUE(first.opened);
}

// datagram is the number of bytes sent, capacity the size passed in as length, and tooLong whether
// the datagram exceeds capacity - 1.
struct ReceiveCase {
    const char* name;
    int datagram;
    int capacity;
    bool tooLong;
};

// A datagram fills at most capacity - 1 bytes; a longer one leaves exactly
// those first bytes, reports 10040 and is gone.
TEST(TudpSocket, ReceiveKeepsToCapacityMinusOne)
{
    // Worked example: "much too long" sends 532 bytes into capacity 101, so only 100 bytes land;
    // "capacity one" keeps none of its 5.
    const ReceiveCase cases[] = {
        {"full datagram into the program's buffer", 532, 533, false},
        {"short datagram leaves the rest untouched", 10, 533, false},
        {"empty datagram", 0, 533, false},
        {"one byte too long", 533, 533, true},
        {"much too long", 532, 101, true},
        {"capacity one takes no byte", 5, 1, true},
    };
    TudpSocket socket;
    ErrorLog errors;
    errors.attach(socket);
    const int wire = openOnFreePort(socket);
    ASSERT_GT(wire, 0);
    LoopbackSocket sender;

    for (const ReceiveCase& c : cases) {
        SCOPED_TRACE(c.name);
        errors.reports.clear();
        const QByteArray sent = pattern(c.datagram);
        ASSERT_TRUE(sender.sendTo(wire, sent));
        ASSERT_TRUE(LoopbackSocket::waitReadable(socket.sock));

        QByteArray buffer(c.capacity, '\xEE');
        int length = c.capacity;
        ThostAbout host;
        socket.ReceiveBuffer(buffer.data(), length, host);

        // stored is what should have landed: capacity - 1 for a too-long datagram (100 for
        // capacity 101), otherwise the whole datagram.
        const int stored = c.tooLong ? c.capacity - 1 : c.datagram;
        EXPECT_EQ(buffer.left(stored), sent.left(stored));
        // The remainder keeps its 0xEE filler, proving nothing is written beyond the datagram or
        // past capacity - 1.
        EXPECT_EQ(buffer.mid(stored), QByteArray(c.capacity - stored, '\xEE'));
        if (c.tooLong) {
            // For a too-long datagram, length keeps the capacity rather than the count of bytes
            // stored.
            EXPECT_EQ(length, c.capacity);
            EXPECT_EQ(host.location, "error receiving");
            ASSERT_EQ(errors.reports.size(), 1u);
            EXPECT_EQ(errors.reports[0].num, 10040);
            EXPECT_EQ(errors.reports[0].msg, "Message too long");
        } else {
            EXPECT_EQ(length, c.datagram);
            EXPECT_EQ(host.addrtext, "127.0.0.1");
            EXPECT_TRUE(errors.reports.empty());
        }

        // The datagram is consumed either way: the rest of a long one is lost.
        errors.reports.clear();
        // A second read reporting 10035 shows that the first read removed the datagram from the
        // queue.
        length = c.capacity;
        socket.ReceiveBuffer(buffer.data(), length, host);
        ASSERT_EQ(errors.reports.size(), 1u);
        EXPECT_EQ(errors.reports[0].num, 10035);
    }
}

// Port values are socket-address byte order: the value's two low bytes go
// into the address as they lie in memory, on any host. A wrong byte order
// sends to or binds the value itself, which these wire ports never equal.
TEST(TudpSocket, SendportIsTheWirePortWithItsBytesSwapped)
{
    struct Case {
        const char* name;
        std::uint32_t highBits;
    };
    const Case cases[] = {
        {"low bytes only", 0},
        {"bits above the low 16 have no effect", 0x12340000u},
        {"negative values too", 0xFFFF0000u},
    };
    TudpSocket socket;
    ErrorLog errors;
    errors.attach(socket);
    ASSERT_GT(openOnFreePort(socket), 0);
    LoopbackSocket receiver;
    ASSERT_TRUE(receiver.bound());
    socket.SetLocation("127.0.0.1");

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Example: a wire port 0x1234 swaps to 0x3412; OR-ing in 0x12340000 gives 0x12343412,
        // which must still reach wire port 0x1234.
        socket.setSendport(
            static_cast<std::int32_t>(c.highBits | static_cast<std::uint32_t>(swapped(receiver.port()))));
        const QByteArray sent = pattern(532);
        int length = 532;
        socket.SendBuffer(sent.constData(), length);
        EXPECT_EQ(length, 532);
        EXPECT_EQ(receiver.receive(), std::optional<QByteArray>(sent));
    }
    EXPECT_TRUE(errors.reports.empty());
}

TEST(TudpSocket, PortIsBoundWithItsBytesSwappedAndSendersReadBackTheSameWay)
{
    TudpSocket socket;
    ErrorLog errors;
    errors.attach(socket);
    const int wire = freeWirePort();
    // 0x7FFF0000 sets high bits that the bind ignores; only the low 16 bits, in socket-address
    // order, choose the wire port.
    socket.Port = static_cast<std::int32_t>(0x7FFF0000 | swapped(wire));
    socket.Open();
    ASSERT_TRUE(socket.opened);
    EXPECT_EQ(boundWirePort(socket.sock), wire);

    LoopbackSocket sender;
    ASSERT_TRUE(sender.bound());
    ASSERT_TRUE(sender.sendTo(wire, pattern(40)));
    ASSERT_TRUE(LoopbackSocket::waitReadable(socket.sock));
    char buffer[533];
    int length = 533;
    ThostAbout host;
    socket.ReceiveBuffer(buffer, length, host);
    EXPECT_EQ(length, 40);
    // A received sender's port comes back in the same swapped form that Port and setSendport use.
    EXPECT_EQ(host.port, swapped(sender.port()));
    EXPECT_TRUE(errors.reports.empty());
}

// On the program's port: value 1025 is UDP port 260, tried in a namespace of
// its own so no running instance is disturbed.
TEST(TudpSocket, Port1025IsUdpPort260)
{
    // runIsolated returns the lambda's string, or nothing when no private network namespace can be
    // made.
    const auto result = runIsolated([] {
        TudpSocket socket;
        ErrorLog errors;
        errors.attach(socket);
        socket.Port = 1025;
        socket.Open();
        // The bound port and the report count are packed into the one string, since only the
        // lambda's result leaves the isolated run.
        return std::to_string(boundWirePort(socket.sock)) + " " + std::to_string(errors.reports.size());
    });
    if (!result)
        GTEST_SKIP() << "no private network namespace on this machine";
    // 1025 is 0x0401; its two low bytes swapped give 0x0104, which is wire port 260.
    EXPECT_EQ(*result, "260 0");
}

TEST(TudpSocket, OpenPreparesTheSocketForBroadcasts)
{
    TudpSocket socket;
    ASSERT_GT(openOnFreePort(socket), 0);
    const int fd = static_cast<int>(socket.sock);

    int broadcast = 0;
    socklen_t size = sizeof broadcast;
    // Open sets SO_BROADCAST; without it the kernel refuses sends to a broadcast address.
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_BROADCAST, &broadcast, &size), 0);
    EXPECT_NE(broadcast, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "the socket must not leak into child programs";
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "sends and receives never wait";

    // A subnet's burst of chat must fit: the default buffer holds about 166 datagrams.
    int receiveBuffer = 0;
    size = sizeof receiveBuffer;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, &size), 0);
    EXPECT_GE(receiveBuffer, 1024 * 1024);
}

TEST(TudpSocket, BroadcastOnLoopbackReachesABoundSocket)
{
    TudpSocket receiver;
    TudpSocket sender;
    ErrorLog errors;
    errors.attach(receiver);
    errors.attach(sender);
    ASSERT_GT(openOnFreePort(receiver), 0);
    ASSERT_GT(openOnFreePort(sender), 0);

    QByteArray sent;
    ASSERT_NO_FATAL_FAILURE(sendFullRecord(sender, receiver, "127.255.255.255", sent));

    QByteArray buffer(533, '\0');
    int length = 533;
    ThostAbout host;
    receiver.ReceiveBuffer(buffer.data(), length, host);
    EXPECT_EQ(length, 532);
    EXPECT_EQ(buffer.left(532), sent);
    EXPECT_TRUE(errors.reports.empty());
}

TEST(TudpSocket, SecondOpenClosesTheFirstSocket)
{
    TudpSocket socket;
    ErrorLog errors;
    errors.attach(socket);
    const int wire = openOnFreePort(socket);
    ASSERT_GT(wire, 0);

    // Same port again: only possible when the first socket is gone.
    socket.Open();
    EXPECT_TRUE(socket.opened);
    EXPECT_TRUE(errors.reports.empty());
    // The new descriptor ends up on the same wire port, so the first was released before the new
    // bind.
    EXPECT_EQ(boundWirePort(socket.sock), wire);

    TudpSocket other;
    ErrorLog otherErrors;
    otherErrors.attach(other);
    other.Port = socket.Port;
    other.Open();
    ASSERT_EQ(otherErrors.reports.size(), 1u);
    // A third socket's 10048 shows the port is held by the live second descriptor, not left free.
    EXPECT_EQ(otherErrors.reports[0].num, 10048) << "the new socket holds the port";
}

TEST(TudpSocket, SecondOpenReportsAFailedCloseAndGoesOn)
{
    TudpSocket socket;
    ErrorLog errors;
    errors.attach(socket);
    const int wire = openOnFreePort(socket);
    ASSERT_GT(wire, 0);
    // Closing the descriptor directly makes Open's own close of the old handle fail; that failure
    // is the single 10038 report.
    ASSERT_EQ(::close(static_cast<int>(socket.sock)), 0); // closed behind its back

    socket.Open();
    ASSERT_EQ(errors.reports.size(), 1u);
    EXPECT_EQ(errors.reports[0].num, 10038);
    EXPECT_TRUE(socket.opened);
    // Despite the failed close, Open still binds a new socket and leaves it ready to receive.
    EXPECT_EQ(boundWirePort(socket.sock), wire);

    LoopbackSocket sender;
    ASSERT_TRUE(sender.sendTo(wire, pattern(8)));
    EXPECT_TRUE(LoopbackSocket::waitReadable(socket.sock));
}

// POSIX hands a closed descriptor's number to the next socket opened. The
// component keeps the old number after closing; it must never act on the
// socket that now carries it.
TEST(TudpSocket, AClosedHandleNeverReachesTheSocketThatReusesItsNumber)
{
    TudpSocket socket;
    ErrorLog errors;
    errors.attach(socket);
    ASSERT_GT(openOnFreePort(socket), 0);
    const std::intptr_t stale = socket.sock;
    socket.CloseSocket();
    EXPECT_FALSE(socket.opened);
    // CloseSocket clears opened but keeps the old number in sock, which is what makes its reuse
    // possible.
    EXPECT_EQ(socket.sock, stale);
    EXPECT_TRUE(errors.reports.empty());

    LoopbackSocket stranger;
    ASSERT_TRUE(stranger.bound());
    // dup2 puts a live socket on the stale number, so any call that used the old number would now
    // reach it.
    ASSERT_EQ(::dup2(stranger.fd(), static_cast<int>(stale)), static_cast<int>(stale));
    LoopbackSocket receiver;
    socket.SetLocation("127.0.0.1");
    socket.setSendport(swapped(receiver.port()));

    const QByteArray bytes = pattern(532);
    int length = 532;
    socket.SendBuffer(bytes.constData(), length);
    // A length still at 532 means SendBuffer sent nothing through the socket now carrying the old
    // number.
    EXPECT_EQ(length, 532) << "nothing was sent through the stranger's socket";

    socket.CloseSocket();
    EXPECT_NE(::fcntl(static_cast<int>(stale), F_GETFD), -1) << "the stranger's socket stays open";
    // dup2 made a second descriptor for the stranger's socket; closing it here leaves the
    // LoopbackSocket's own descriptor for its destructor.
    if (stranger.fd() != static_cast<int>(stale))
        ::close(static_cast<int>(stale));

    // The send and the second CloseSocket each report 10038, the same as on a socket that was
    // never opened.
    ASSERT_EQ(errors.reports.size(), 2u);
    EXPECT_EQ(errors.reports[0].num, 10038);
    EXPECT_EQ(errors.reports[1].num, 10038);
}

TEST(TudpSocket, DestroyingAnOpenSocketReleasesItsPort)
{
    auto socket = std::make_unique<TudpSocket>();
    ASSERT_GT(openOnFreePort(*socket), 0);
    const std::int32_t port = socket->Port;
    const std::intptr_t handle = socket->sock;
    socket.reset();
    // The destructor closes the descriptor, so the same Port can be opened again at once without a
    // report.
    EXPECT_FALSE(SocketLayer::isOpen(handle));

    TudpSocket again;
    ErrorLog errors;
    errors.attach(again);
    again.Port = port;
    again.Open();
    EXPECT_TRUE(again.opened);
    EXPECT_TRUE(errors.reports.empty());
}

TEST(SocketLayer, ErrnoBecomesTheWinsockNumber)
{
    struct Case {
        const char* name;
        int errnoValue;
        int winsock;
    };
    const Case cases[] = {
        {"EWOULDBLOCK", EWOULDBLOCK, 10035},
        {"EAGAIN", EAGAIN, 10035},
        {"ENOTSOCK", ENOTSOCK, 10038},
        {"EBADF", EBADF, 10038},
        {"EMSGSIZE", EMSGSIZE, 10040},
        {"EADDRINUSE", EADDRINUSE, 10048},
        {"EACCES", EACCES, 10013},
        {"EPERM", EPERM, 10013},
        {"EINTR", EINTR, 10004},
        {"ENETUNREACH", ENETUNREACH, 10051},
        {"ECONNREFUSED", ECONNREFUSED, 10061},
        {"ENOMEM", ENOMEM, 10055},
        {"EIO has no counterpart", EIO, EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SocketLayer::winsockError(c.errnoValue), c.winsock);
    }
}

} // namespace
