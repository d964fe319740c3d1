/*
 * Exercises how TudpSocket delivers OnReceive and OnWriteReady from the event loop, on a real UDP
 * socket opened on a free loopback port. A LoopbackSocket sends datagrams, the event loop runs,
 * and the tests count handler calls. They expect one receive per waiting datagram, no repeat until
 * something reads, and a single write-ready after Open. They expect nothing after the socket is
 * closed or destroyed. Other tests have a handler destroy or reopen the socket, clear its own
 * OnReceive, or throw, and check that delivery goes on or stops accordingly.
 */
#include "core/KestroError.h"
#include "net/TudpSocket.h"
#include "tests/net/NetTestSupport.h"

#include <gtest/gtest.h>

#include <memory>

using namespace nettest;

namespace {

// An OnReceive handler as the program writes it: one ReceiveBuffer per call.
struct Reader {
    int calls = 0;
    std::vector<QByteArray> datagrams;
    void attach(TudpSocket& socket)
    {
        socket.OnReceive = [this, &socket](QObject*) {
            ++calls;
            // One byte more than the largest datagram these tests send (532), so a whole datagram
            // always fits; ReceiveBuffer leaves the taken byte count in length, and left(length)
            // keeps just those bytes.
            QByteArray buffer(533, '\0');
            int length = 533;
            ThostAbout host;
            socket.ReceiveBuffer(buffer.data(), length, host);
            datagrams.push_back(buffer.left(length));
        };
    }
};

TEST(Notifications, OneReceivePerWaitingDatagram)
{
    TudpSocket socket;
    ErrorLog errors;
    errors.attach(socket);
    Reader reader;
    reader.attach(socket);
    const int wire = openOnFreePort(socket);
    ASSERT_GT(wire, 0);

    LoopbackSocket sender;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(sender.sendTo(wire, pattern(532).right(532 - i)));
    EXPECT_EQ(reader.calls, 0) << "notifications come from the event loop only";

    ASSERT_TRUE(runEventLoopUntil([&] { return reader.calls >= 3; }));
    // The extra 50 ms would catch a spurious fourth call.
    runEventLoopFor(50);
    EXPECT_EQ(reader.calls, 3);
    ASSERT_EQ(reader.datagrams.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(reader.datagrams[i], pattern(532).right(532 - i));
    EXPECT_TRUE(errors.reports.empty());
}

TEST(Notifications, ReceiveIsRaisedAgainOnlyAfterAReceive)
{
    TudpSocket socket;
    const int wire = openOnFreePort(socket);
    ASSERT_GT(wire, 0);
    LoopbackSocket sender;

    // Nobody handles the first datagram: it waits, and the component does
    // not keep announcing it.
    ASSERT_TRUE(sender.sendTo(wire, pattern(100)));
    // Makes sure the datagram is queued at the socket before the loop runs with no OnReceive
    // assigned, so its notification has no handler to call.
    ASSERT_TRUE(LoopbackSocket::waitReadable(socket.sock));
    runEventLoopFor(50);
    int calls = 0;
    bool reads = false;
    int length = 0;
    socket.OnReceive = [&](QObject*) {
        ++calls;
        if (!reads)
            return; // leaves the datagram waiting
        char buffer[533];
        length = 533;
        ThostAbout host;
        socket.ReceiveBuffer(buffer, length, host);
    };
    // This second datagram waits behind the unread first one; no handler call follows because read
    // notification stays off until a ReceiveBuffer.
    ASSERT_TRUE(sender.sendTo(wire, pattern(200)));
    runEventLoopFor(50);
    EXPECT_EQ(calls, 0) << "read stays off until something receives";

    // A receive takes the first datagram and turns read on again.
    char buffer[533];
    int first = 533;
    ThostAbout host;
    // Takes the oldest datagram (100 bytes) directly; the 200-byte one still waits, so exactly one
    // notification follows, and the handler, not reading, leaves it there.
    socket.ReceiveBuffer(buffer, first, host);
    EXPECT_EQ(first, 100);
    ASSERT_TRUE(runEventLoopUntil([&] { return calls >= 1; }));
    runEventLoopFor(50);
    EXPECT_EQ(calls, 1) << "a handler that leaves the datagram is not called again and again";

    // A handler that reads gets every waiting datagram, the one it left too.
    reads = true;
    first = 533;
    // Takes the 200-byte datagram left behind; the 300-byte one sent next is read by the handler
    // itself, making the second call.
    socket.ReceiveBuffer(buffer, first, host);
    EXPECT_EQ(first, 200);
    ASSERT_TRUE(sender.sendTo(wire, pattern(300)));
    ASSERT_TRUE(runEventLoopUntil([&] { return length == 300; }));
    EXPECT_EQ(calls, 2);
}

TEST(Notifications, WriteReadyIsRaisedOnceAfterOpenAndNotWhileIdle)
{
    TudpSocket socket;
    int writeReady = 0;
    QObject* sender = nullptr;
    socket.OnWriteReady = [&](QObject* s) {
        ++writeReady;
        sender = s;
    };
    ASSERT_GT(openOnFreePort(socket), 0);
    EXPECT_EQ(writeReady, 0) << "not raised inside Open";

    ASSERT_TRUE(runEventLoopUntil([&] { return writeReady >= 1; }));
    runEventLoopFor(200);
    EXPECT_EQ(writeReady, 1);
    EXPECT_EQ(sender, &socket);

    // Sending successfully does not arm it again.
    socket.SetLocation("127.0.0.1");
    // Sends to the socket's own port, so the datagram loops back.
    socket.setSendport(socket.Port);
    int length = 10;
    socket.SendBuffer(pattern(10).constData(), length);
    runEventLoopFor(50);
    EXPECT_EQ(writeReady, 1);
}

TEST(Notifications, NothingReachesADestroyedSocket)
{
    int received = 0;
    int writeReady = 0;
    auto socket = std::make_unique<TudpSocket>();
    socket->OnReceive = [&](QObject*) { ++received; };
    socket->OnWriteReady = [&](QObject*) { ++writeReady; };
    const int wire = openOnFreePort(*socket);
    ASSERT_GT(wire, 0);
    LoopbackSocket sender;
    ASSERT_TRUE(sender.sendTo(wire, pattern(532)));
    ASSERT_TRUE(LoopbackSocket::waitReadable(socket->sock));

    // Destroys the socket while its datagram still waits, before the loop can dispatch anything to
    // it.
    socket.reset();
    runEventLoopFor(100);
    EXPECT_EQ(received, 0);
    EXPECT_EQ(writeReady, 0);
}

// A closed socket's number may name someone else's file the next moment:
// nothing may still watch it.
TEST(Notifications, AClosedSocketRaisesNothing)
{
    TudpSocket socket;
    int events = 0;
    socket.OnReceive = [&](QObject*) { ++events; };
    socket.OnWriteReady = [&](QObject*) { ++events; };
    const int wire = openOnFreePort(socket);
    ASSERT_GT(wire, 0);
    LoopbackSocket sender;
    ASSERT_TRUE(sender.sendTo(wire, pattern(532)));
    ASSERT_TRUE(LoopbackSocket::waitReadable(socket.sock));

    // The descriptor number is kept so a new socket can be placed on it after the close.
    const int stale = static_cast<int>(socket.sock);
    socket.CloseSocket();

    // A stranger's socket with a datagram waiting takes the old number.
    LoopbackSocket stranger;
    ASSERT_TRUE(stranger.bound());
    ASSERT_TRUE(sender.sendTo(stranger.port(), pattern(10)));
    // dup2 puts a readable socket on the closed number, so any notifier still watching that number
    // would fire.
    ASSERT_EQ(::dup2(stranger.fd(), stale), stale);
    runEventLoopFor(100);
    EXPECT_EQ(events, 0);
    // Closes the duplicate unless it is the stranger's own descriptor, which the stranger closes
    // itself.
    if (stranger.fd() != stale)
        ::close(stale);
}

TEST(Notifications, AHandlerMayDestroyTheSocket)
{
    int calls = 0;
    auto socket = std::make_unique<TudpSocket>();
    socket->OnReceive = [&](QObject*) {
        ++calls;
        // Destroys the socket from inside its own handler; the second waiting datagram must not
        // produce a second call.
        socket.reset();
    };
    const int wire = openOnFreePort(*socket);
    ASSERT_GT(wire, 0);
    LoopbackSocket sender;
    ASSERT_TRUE(sender.sendTo(wire, pattern(532)));
    ASSERT_TRUE(sender.sendTo(wire, pattern(532)));

    ASSERT_TRUE(runEventLoopUntil([&] { return calls >= 1; }));
    runEventLoopFor(50);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(socket);
}

TEST(Notifications, AHandlerMayReopenTheSocket)
{
    TudpSocket socket;
    ErrorLog errors;
    errors.attach(socket);
    Reader reader;
    reader.attach(socket);
    // Wraps Reader's handler so the first call can reopen the socket after reading.
    const TeventProc read = socket.OnReceive;
    socket.OnReceive = [&](QObject* sender) {
        read(sender);
        if (reader.calls == 1)
            socket.Open(); // drops the notifier that is calling
    };
    const int wire = openOnFreePort(socket);
    ASSERT_GT(wire, 0);
    LoopbackSocket sender;
    ASSERT_TRUE(sender.sendTo(wire, pattern(10)));
    ASSERT_TRUE(runEventLoopUntil([&] { return reader.calls >= 1; }));

    ASSERT_TRUE(sender.sendTo(wire, pattern(20)));
    ASSERT_TRUE(runEventLoopUntil([&] { return reader.calls >= 2; }));
    // After the reopen, the 20-byte datagram still arrives through the new notifier with no errors
    // reported.
    EXPECT_EQ(reader.datagrams.back(), pattern(20));
    EXPECT_TRUE(errors.reports.empty());
}

TEST(Notifications, AnExceptionEndsOnlyItsOwnNotification)
{
    NoticeRecorder shown;
    TudpSocket socket;
    Reader reader;
    reader.attach(socket);
    const TeventProc read = socket.OnReceive;
    socket.OnReceive = [&](QObject* sender) {
        read(sender);
        throw KestroError("Unable to go on");
    };
    const int wire = openOnFreePort(socket);
    ASSERT_GT(wire, 0);
    LoopbackSocket sender;
    ASSERT_TRUE(sender.sendTo(wire, pattern(10)));
    ASSERT_TRUE(sender.sendTo(wire, pattern(20)));

    // Both datagrams are handled although the first handler threw; each throw shows one error box,
    // whose text gains a final period.
    ASSERT_TRUE(runEventLoopUntil([&] { return reader.calls >= 2; }));
    ASSERT_EQ(shown.errorBoxes.size(), 2u);
    EXPECT_EQ(shown.errorBoxes[0], QStringLiteral("Unable to go on."));
}

// An owner being torn down clears its handlers, possibly from inside one.
TEST(Notifications, AHandlerMayClearItsOwnEvent)
{
    TudpSocket socket;
    int calls = 0;
    auto counter = std::make_shared<int>(0);
    // counter lives in the handler's captures, and clearing OnReceive inside the call must not
    // free them while the call still uses them; the test reads the count through its own copy of
    // the shared pointer.
    socket.OnReceive = [&socket, &calls, counter](QObject*) {
        socket.OnReceive = nullptr;
        ++*counter; // the running handler's state is still alive
        ++calls;
        char buffer[533];
        int length = 533;
        ThostAbout host;
        socket.ReceiveBuffer(buffer, length, host);
    };
    const int wire = openOnFreePort(socket);
    ASSERT_GT(wire, 0);
    LoopbackSocket sender;
    ASSERT_TRUE(sender.sendTo(wire, pattern(10)));
    ASSERT_TRUE(runEventLoopUntil([&] { return calls >= 1; }));
    EXPECT_EQ(*counter, 1);
}

} // namespace
