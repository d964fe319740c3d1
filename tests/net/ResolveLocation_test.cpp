/*
 * Exercises how SetLocation turns a destination text into TudpSocket's dest fields (addr,
 * hostname, addrtext, location) while leaving the send port alone. Numeric and overlong texts are
 * checked in this process. Texts that need the resolver run through runIsolated, in a child
 * process with a private network namespace. There each socket's state is written as one
 * '|'-separated line and compared with lines built by line(). Tests skip when no namespace can be
 * made.
 */
#include "net/TudpSocket.h"
#include "tests/net/NetTestSupport.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace nettest;

namespace {

struct Expected {
    std::uint32_t addr; // as the bytes lie in memory, first octet first: 0xC0A800FF is 192.168.0.255
    QByteArray hostname;
    QByteArray addrtext;
    QByteArray location;
};

// Lays the octets out first to last in memory, so the comparison with dest.addr holds on any host
// byte order; 0x7F000001 becomes the bytes 7F 00 00 01.
std::uint32_t memoryOrder(std::uint32_t firstOctetFirst)
{
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(firstOctetFirst >> 24), static_cast<unsigned char>(firstOctetFirst >> 16),
        static_cast<unsigned char>(firstOctetFirst >> 8), static_cast<unsigned char>(firstOctetFirst)};
    std::uint32_t addr = 0;
    std::memcpy(&addr, bytes, 4);
    return addr;
}

void expectResolved(const TudpSocket& socket, const Expected& expected)
{
    EXPECT_EQ(socket.dest.addr, memoryOrder(expected.addr));
    EXPECT_EQ(socket.dest.hostname, expected.hostname);
    EXPECT_EQ(socket.dest.addrtext, expected.addrtext);
    EXPECT_EQ(socket.dest.location, expected.location);
    EXPECT_EQ(socket.Location(), expected.addrtext) << "Location reads the resolved dotted text";
    EXPECT_EQ(socket.sendport(), 1025) << "resolving never touches the port";
}

// Texts that need no resolver: numbers are parsed, and a text longer than
// the 256-character lookup copy fails like an unknown host name.
TEST(ResolveLocation, NumericAndOverlongTextsNeedNoResolver)
{
    // 9 characters of address plus 247 spaces make exactly 256; one more space makes the failing
    // 257.
    const QByteArray padded256 = QByteArray("127.0.0.1") + QByteArray(256 - 9, ' ');
    const QByteArray padded257 = padded256 + ' ';
    // Result of a failed lookup: zero address, empty hostname and dotted text, and location set to
    // "error".
    const Expected failed{0, "", "", "error"};
    struct Case {
        const char* name;
        QByteArray location;
        Expected expected;
    };
    const Case cases[] = {
        {"dotted broadcast address",
         "192.168.0.255",
         {0xC0A800FF, "NO REVERSE DNS!", "192.168.0.255", "192.168.0.255"}},
        {"loopback", "127.0.0.1", {0x7F000001, "NO REVERSE DNS!", "127.0.0.1", "127.0.0.1"}},
        {"the parser's short form", "127.1", {0x7F000001, "NO REVERSE DNS!", "127.0.0.1", "127.1"}},
        {"zero address is numeric too", "0.0.0.0", {0, "NO REVERSE DNS!", "0.0.0.0", "0.0.0.0"}},
        {"256 characters are looked at whole", padded256, {0x7F000001, "NO REVERSE DNS!", "127.0.0.1", padded256}},
        {"257 characters fail, even with an address in front", padded257, failed},
        {"far longer text fails", QByteArray(5000, 'a'), failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TudpSocket socket;
        ErrorLog errors;
        errors.attach(socket);
        socket.setSendport(1025);
        socket.SetLocation(c.location);
        expectResolved(socket, c.expected);
        EXPECT_TRUE(errors.reports.empty()) << "lookups report nothing";
    }
}

TEST(ResolveLocation, FailedLookupIsForgottenWhenLocationIsWrittenAgain)
{
    TudpSocket socket;
    socket.setSendport(1025);
    socket.SetLocation(QByteArray(300, 'x'));
    ASSERT_EQ(socket.dest.location, "error");
    // Writing a good text replaces every field of the failed lookup, "error" included.
    socket.SetLocation("10.231.0.255");
    expectResolved(socket, {0x0AE700FF, "NO REVERSE DNS!", "10.231.0.255", "10.231.0.255"});
}

struct LookupCase {
    const char* name;
    QByteArray location;
    bool reverseDNS;
};

std::string describe(const TudpSocket& socket)
{
    std::ostringstream out;
    out << socket.dest.addr << '|' << socket.dest.hostname.toStdString() << '|' << socket.dest.addrtext.toStdString()
        << '|' << socket.dest.location.toStdString() << '|' << socket.Location().toStdString() << '|'
        << socket.sendport() << '\n';
    return out.str();
}

// Runs the lookups in a namespace of their own: this machine's name server is
// not on loopback, and a query for an unknown name must never leave it.
std::optional<std::vector<std::string>> resolveIsolated(const std::vector<LookupCase>& cases)
{
    const auto result = runIsolated([&cases] {
        std::string out;
        for (const LookupCase& c : cases) {
            TudpSocket socket;
            ErrorLog errors;
            errors.attach(socket);
            socket.setSendport(1025);
            socket.ReverseDNS = c.reverseDNS;
            socket.SetLocation(c.location);
            // A case that reported anything writes "reported" instead of its state, so its line
            // cannot match.
            out += errors.reports.empty() ? describe(socket) : std::string("reported\n");
        }
        return out;
    });
    // No namespace could be made; callers skip their test.
    if (!result)
        return std::nullopt;
    std::vector<std::string> lines;
    std::istringstream in(*result);
    // One line per case, in the order the cases ran.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string line(std::uint32_t firstOctetFirst, const char* hostname, const char* addrtext, const char* location)
{
    std::ostringstream out;
    out << memoryOrder(firstOctetFirst) << '|' << hostname << '|' << addrtext << '|' << location << '|' << addrtext
        << "|1025";
    return out.str();
}

TEST(ResolveLocation, HostNamesGoToTheResolver)
{
    const std::vector<LookupCase> cases = {
        {"known name", "localhost", false},
        {"unknown name", "kestro-peer.invalid", false},
        {"all ones is the parser's failure value: looked up as a name", "255.255.255.255", false},
        {"empty text", "", false},
    };
    const auto lines = resolveIsolated(cases);
    if (!lines)
        GTEST_SKIP() << "no private network namespace on this machine";
    const std::string expected[] = {
        line(0x7F000001, "localhost", "127.0.0.1", "localhost"),
        line(0, "", "", "error"),
        line(0xFFFFFFFF, "255.255.255.255", "255.255.255.255", "255.255.255.255"),
        line(0, "", "", "error"),
    };
    ASSERT_EQ(lines->size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ((*lines)[i], expected[i]);
    }
}

TEST(ResolveLocation, ReverseLookupNamesNumericAddresses)
{
    const std::vector<LookupCase> cases = {
        {"address with a name", "127.0.0.1", true},
        {"address without a name", "192.0.2.1", true},
    };
    const auto lines = resolveIsolated(cases);
    if (!lines)
        GTEST_SKIP() << "no private network namespace on this machine";
    ASSERT_EQ(lines->size(), 2u);

    const std::string named = (*lines)[0];
    const std::string prefix = std::to_string(memoryOrder(0x7F000001)) + '|';
    ASSERT_EQ(named.rfind(prefix, 0), 0u) << named;
    const std::string hostname = named.substr(prefix.size(), named.find('|', prefix.size()) - prefix.size());
    EXPECT_FALSE(hostname.empty());
    EXPECT_NE(hostname, "NO REVERSE DNS!");
    EXPECT_NE(hostname, "reverse dns lookup error");
    EXPECT_EQ(named.substr(prefix.size() + hostname.size()), "|127.0.0.1|127.0.0.1|127.0.0.1|1025");

    EXPECT_EQ((*lines)[1], line(0xC0000201, "reverse dns lookup error", "192.0.2.1", "192.0.2.1"));
}

} // namespace
