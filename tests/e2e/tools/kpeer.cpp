// kpeer: a test peer that speaks the messenger's 532-byte datagram on UDP
// port 260. It is meant to run inside the test namespaces of tests/e2e/lib
// (no default route, addresses in 10.231.0.0/16 only); anywhere else it
// refuses port 260 and every destination outside 127.0.0.0/8.
//
//   kpeer listen [--count N] [--timeout S] [--kinds K,K,...] [--stamp] [--sport] [--summary] [--ready FILE]
//       Prints one line per datagram received:
//         kind=<n> from=<addr> name=<name> textlen=<n> text=<text>
//       name and text as a receiver takes them (up to the first NUL, at most
//       29 and 499 bytes), with "\" "\r" "\n" "\t" and other control bytes
//       escaped ("\\", "\r", "\n", "\t", "\xHH"); other bytes are printed as
//       they are. A link announcement (kind 75) gets " announcement=valid"
//       or " announcement=invalid" at the end (whether it is a whole record
//       of that kind as a Kestro makes it, byte for byte). --kinds keeps
//       only those kinds. --stamp starts each line with
//       "t=<seconds.nanoseconds> " (the kernel's receive time, CLOCK_REALTIME).
//       --sport puts "sport=<n> " (the sender's UDP port) before "kind=".
//       --summary prints no lines, only "received=N" at the end.
//       Exits 0 once N datagrams were printed, 1 when the timeout (default 10 s)
//       ends first; without --count it listens until the timeout and exits 0.
//   kpeer send <join|enum|here|chat|mail|leave|NUMBER> --to ADDR [--name NAME] [--text T] [--count N]
//       Sends the record an instance would send (chat and mail with the text).
//   kpeer burst --to ADDR --count N [--name NAME] [--prefix P] [--pace-us U] [--length L] [--mail]
//       N chat lines "<P><seq>" (seq 00001..) back to back, or one every U
//       microseconds; prints "sent=N seconds=S". --mail sends them as mail.
//       --length pads each text with words to L bytes (at most 499).
//   kpeer probe --to ADDR [--for S] [--every-ms M] [--timeout S] [--after FILE] [--stop FILE] [--keep-going]
//               [--times FILE]
//       Asks ADDR who is there and waits for its answer; with --for, asks
//       again M ms (default 20) after each answer until S seconds have
//       passed or FILE of --stop exists. --after: the first question waits
//       until that file exists. Prints "probes=N answered=K first_s=F max_s=X" (seconds from
//       a question to its answer); exit 1 when a question went unanswered
//       within the timeout (default 10 s). --keep-going counts such a
//       question as lost and asks the next one; "lost=N" ends the line.
//       --times: each answer's wait in seconds, one a line, into FILE.
//   kpeer answer [--name NAME] [--to BCAST] [--count N] [--timeout S]
//       Presence like an instance: with --to, broadcasts a join and a
//       who-is-there there first; answers every who-is-there with "here" to the
//       asker. Prints what it receives like listen. Ends after N answers, or at
//       the timeout (default 10 s; exit 1 when --count was not reached).
//   kpeer storm --first ADDR --hosts N [--prefix P] [--timeout S]
//       Waits for one who-is-there, then answers it from N local source
//       addresses ADDR, ADDR+1, ... (the test adds them to the interface) with
//       the names <P>001, <P>002, ... (default prefix "peer"), all at once.
//       Prints "answered=N to=<addr>".
//   kpeer joins --to ADDR --count N [--prefix P] [--timeout S]
//       N joins with the names <P>00001, <P>00002, ... (default prefix "j")
//       back to back, then one who-is-there, all to ADDR; waits for the
//       answer. Prints "sent=N answered_after=S" (seconds from the first
//       join to the answer; "none" and exit 1 when none came in time).
//
//   kpeer announce --name NAME --fingerprint HEX [--link-port P] [--to ADDR] [--count N]
//       The record a Kestro sends to say it speaks the link (kind 75): its
//       name, TCP port P (default 26260) and the SHA-256 of its certificate
//       (64 lowercase hex digits), as any instance, a forger or a script
//       would send it. Without --to it goes to the broadcast address of each
//       interface but loopback.
//   kpeer linkpeers --count N (--first ADDR | --addresses FILE) [--to ADDR] [--prefix P] [--link-port P]
//                   [--timeout S] [--stop FILE] [--ready FILE]
//       N link peers, each from its own local address (ADDR, ADDR+1, ... or
//       one address a line in FILE; the test adds them to the interface),
//       named <P>001, <P>002, ... (default prefix "link"), each with a
//       fingerprint of its own. Each sends a join and its announcement to
//       ADDR (default: the broadcast addresses) once, answers a who-is-there
//       with "here" and its announcement, and answers each announcement
//       sent to it (a heartbeat) with its own; no TLS behind them. Runs for
//       S seconds (default 10) or until FILE of --stop exists, then prints
//       "peers=N heartbeats=H peers_heard=K": heartbeats are announcements
//       sent to a single peer's address from 5 s after the start on (when
//       the answers to its own are over); K peers got at least one.
//
// Common options: --port P (UDP port, default 260), --bind ADDR (local
// address), --rcvbuf BYTES. NAME defaults to "kpeer".

#include "core/LinkAnnouncement.h"
#include "core/Tpacket.h"
#include "tests/e2e/tools/ToolSupport.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
    std::string command;
    std::string kindName;
    std::string to;
    std::string bind;
    std::string name = "kpeer";
    std::string text;
    std::string prefix;
    std::string first;
    std::string ready;
    std::string fingerprint;
    std::string addresses;
    long linkPort = 26260;
    std::set<int> kinds;
    long count = -1;
    long hosts = 0;
    double timeout = 10;
    int port = 260;
    int rcvbuf = 0;
    long paceUs = 0;
    long length = 0;
    bool keepGoing = false;
    long everyMs = 20;
    double forSeconds = 0;
    bool mail = false;
    std::string after;
    std::string stop;
    std::string times;
    bool stamp = false;
    bool sourcePort = false;
    bool summary = false;
};

[[noreturn]] void die(const std::string& message)
{
    std::fprintf(stderr, "kpeer: %s\n", message.c_str());
    std::exit(2);
}

[[noreturn]] void dieErrno(const std::string& what)
{
    die(what + ": " + std::strerror(errno));
}

in_addr parseAddress(const std::string& text)
{
    in_addr addr{};
    if (inet_pton(AF_INET, text.c_str(), &addr) != 1)
        die("not an IPv4 address: " + text);
    return addr;
}

void checkSafe(const Options& o, std::optional<in_addr> destination)
{
    const std::optional<std::uint32_t> to = destination ? std::optional(ntohl(destination->s_addr)) : std::nullopt;
    if (const char* refusal = sendRefusal(o.port, to))
        die(refusal);
}

sockaddr_in socketAddress(in_addr addr, int port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = addr;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    return sa;
}

// A UDP socket with SO_BROADCAST, bound to --bind (or any address) and the
// port; with fallback, a port already taken falls back to an ephemeral one.
int openSocket(const Options& o, bool fallback)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        dieErrno("socket");
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        dieErrno("SO_BROADCAST");
    if (o.rcvbuf > 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &o.rcvbuf, sizeof o.rcvbuf) != 0)
        dieErrno("SO_RCVBUF");
    in_addr local{};
    local.s_addr = htonl(INADDR_ANY);
    if (!o.bind.empty())
        local = parseAddress(o.bind);
    sockaddr_in sa = socketAddress(local, o.port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (!fallback || errno != EADDRINUSE)
            dieErrno("bind port " + std::to_string(o.port));
        sa.sin_port = 0;
        if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
            dieErrno("bind");
    }
    return fd;
}

void sendRecord(int fd, const Tpacket& packet, const sockaddr_in& to, std::optional<in_addr> from = {})
{
    msghdr msg{};
    iovec iov{const_cast<Tpacket*>(&packet), kWireSize};
    msg.msg_name = const_cast<sockaddr_in*>(&to);
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    if (from) {
        // Chooses the source address per datagram: one socket stands in for many hosts.
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = IPPROTO_IP;
        cm->cmsg_type = IP_PKTINFO;
        cm->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_spec_dst = *from;
        std::memcpy(CMSG_DATA(cm), &info, sizeof info);
    }
    for (int attempt = 0;; ++attempt) {
        const ssize_t sent = sendmsg(fd, &msg, 0);
        if (sent == kWireSize)
            return;
        if (sent < 0 && (errno == ENOBUFS || errno == EAGAIN) && attempt < 10000) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            continue;
        }
        if (sent < 0)
            dieErrno("send");
        die("short send");
    }
}

std::string escaped(const QByteArray& bytes)
{
    return escapedBytes(bytes).toStdString();
}

struct Received {
    Tpacket packet;
    ReceivedMessage message;
    sockaddr_in from{};
    timespec when{};
    int size = 0;
};

// Waits up to `ms` milliseconds (negative: forever) for one datagram.
std::optional<Received> receiveOne(int fd, int ms)
{
    pollfd pfd{fd, POLLIN, 0};
    const int ready = poll(&pfd, 1, ms);
    if (ready < 0 && errno != EINTR)
        dieErrno("poll");
    if (ready <= 0)
        return std::nullopt;
    Received r;
    iovec iov{&r.packet, kWireSize};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))] = {};
    msghdr msg{};
    msg.msg_name = &r.from;
    msg.msg_namelen = sizeof r.from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t size = recvmsg(fd, &msg, 0);
    if (size < 0)
        dieErrno("recvmsg");
    r.size = static_cast<int>(size);
    clock_gettime(CLOCK_REALTIME, &r.when);
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SO_TIMESTAMPNS)
            std::memcpy(&r.when, CMSG_DATA(cm), sizeof r.when);
    }
    r.message = decodeReceived(r.packet);
    return r;
}

void printReceived(const Options& o, const Received& r)
{
    char addr[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &r.from.sin_addr, addr, sizeof addr);
    std::string line;
    if (o.stamp) {
        char t[48];
        std::snprintf(t, sizeof t, "t=%lld.%09ld ", static_cast<long long>(r.when.tv_sec), r.when.tv_nsec);
        line += t;
    }
    if (o.sourcePort)
        line += "sport=" + std::to_string(ntohs(r.from.sin_port)) + ' ';
    line += "kind=" + std::to_string(r.message.kind) + " from=" + addr + " name=" + escaped(r.message.name)
        + " textlen=" + std::to_string(textlenOf(r.packet)) + " text=" + escaped(r.message.text);
    if (r.message.kind == mkLinkAnnounce)
        line += decodeLinkAnnouncement(r.packet, r.size) ? " announcement=valid" : " announcement=invalid";
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

class Deadline {
public:
    explicit Deadline(double seconds)
        : m_end(
            std::chrono::steady_clock::now()
            + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)))
    { }
    int remainingMs() const
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_end
                                                                                - std::chrono::steady_clock::now());
        return left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }

private:
    std::chrono::steady_clock::time_point m_end;
};

// Hands each record that arrives to `take` until it has taken `count` of
// them (count < 0: no limit) or `seconds` have passed; how many it took.
long receiveFor(int fd, double seconds, long count, const std::function<bool(const Received&)>& take)
{
    const Deadline deadline(seconds);
    long taken = 0;
    while (count < 0 || taken < count) {
        const int ms = deadline.remainingMs();
        if (ms == 0)
            break;
        const auto r = receiveOne(fd, ms);
        if (r && take(*r))
            ++taken;
    }
    return taken;
}

void signalReady(const Options& o)
{
    if (o.ready.empty())
        return;
    if (FILE* f = std::fopen(o.ready.c_str(), "w"))
        std::fclose(f);
}

NameBuf nameBuf(const std::string& name)
{
    return makeNameBuf(QByteArray(name.data(), static_cast<qsizetype>(name.size())));
}

int runListen(const Options& o)
{
    checkSafe(o, std::nullopt);
    const int fd = openSocket(o, false);
    if (o.stamp) {
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    }
    signalReady(o);
    const long printed = receiveFor(fd, o.timeout, o.count, [&](const Received& r) {
        if (!o.kinds.empty() && !o.kinds.count(r.message.kind))
            return false;
        if (!o.summary)
            printReceived(o, r);
        return true;
    });
    if (o.summary)
        std::printf("received=%ld\n", printed);
    close(fd);
    return (o.count >= 0 && printed < o.count) ? 1 : 0;
}

int kindFromName(const std::string& k)
{
    static const struct {
        const char* name;
        int kind;
    } names[] = {{"join", mkJoin}, {"enum", mkEnum}, {"here", mkHere},
                 {"chat", mkChat}, {"mail", mkMail}, {"leave", mkLeave}};
    for (const auto& n : names)
        if (k == n.name)
            return n.kind;
    char* end = nullptr;
    const long v = std::strtol(k.c_str(), &end, 10);
    if (k.empty() || *end != 0 || v < 0 || v > 255)
        die("unknown kind: " + k);
    return static_cast<int>(v);
}

Tpacket buildRecord(int kind, const NameBuf& name, const std::string& text)
{
    const QByteArray bytes(text.data(), static_cast<qsizetype>(text.size()));
    if (kind == mkChat)
        return makeChat(name, bytes);
    if (kind == mkMail)
        return makeMail(name, bytes);
    Tpacket packet = makePresence(static_cast<MessageKind>(kind), name);
    packet.kind = static_cast<std::uint8_t>(kind); // kinds no instance sends, for the tests of ignoring them
    const auto n = std::min<std::size_t>(text.size(), kTextCap - 1);
    std::memcpy(packet.text, text.data(), n);
    return packet;
}

int runSend(const Options& o)
{
    if (o.to.empty())
        die("send needs --to ADDR");
    const in_addr to = parseAddress(o.to);
    checkSafe(o, to);
    const int fd = openSocket(o, true);
    const Tpacket packet = buildRecord(kindFromName(o.kindName), nameBuf(o.name), o.text);
    const sockaddr_in sa = socketAddress(to, o.port);
    for (long i = 0; i < (o.count < 0 ? 1 : o.count); ++i)
        sendRecord(fd, packet, sa);
    close(fd);
    return 0;
}

int runBurst(const Options& o)
{
    if (o.to.empty() || o.count < 0)
        die("burst needs --to ADDR --count N");
    const in_addr to = parseAddress(o.to);
    checkSafe(o, to);
    const int fd = openSocket(o, true);
    const NameBuf name = nameBuf(o.name);
    const std::string prefix = o.prefix.empty() ? o.name + "-" : o.prefix;
    const sockaddr_in sa = socketAddress(to, o.port);
    const auto start = std::chrono::steady_clock::now();
    for (long i = 1; i <= o.count; ++i) {
        char seq[24];
        std::snprintf(seq, sizeof seq, "%05ld", i);
        std::string text = prefix + seq;
        static const std::string words = " lorem ipsum dolor sit amet";
        while (text.size() < static_cast<std::size_t>(std::min(o.length, 499L)))
            text += words[text.size() % words.size()];
        sendRecord(fd, buildRecord(o.mail ? mkMail : mkChat, name, text), sa);
        if (o.paceUs > 0)
            std::this_thread::sleep_until(start + std::chrono::microseconds(o.paceUs * i));
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("sent=%ld seconds=%.6f\n", o.count, took.count());
    close(fd);
    return 0;
}

int runProbe(const Options& o)
{
    if (o.to.empty())
        die("probe needs --to ADDR");
    const in_addr to = parseAddress(o.to);
    checkSafe(o, to);
    const int fd = openSocket(o, false);
    const sockaddr_in sa = socketAddress(to, o.port);
    const Tpacket question = buildRecord(mkEnum, nameBuf(o.name), "");
    const auto exists = [](const std::string& path) {
        struct stat st = {};
        return !path.empty() && stat(path.c_str(), &st) == 0;
    };
    while (!o.after.empty() && !exists(o.after))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto start = std::chrono::steady_clock::now();
    long probes = 0, answered = 0, lost = 0;
    double first = -1, longest = 0;
    FILE* times = o.times.empty() ? nullptr : std::fopen(o.times.c_str(), "w");
    if (!o.times.empty() && !times)
        die("cannot write " + o.times);
    bool missed = false;
    do {
        const auto asked = std::chrono::steady_clock::now();
        sendRecord(fd, question, sa);
        ++probes;
        const long got = receiveFor(fd, o.timeout, 1, [&](const Received& r) {
            return r.message.kind == mkHere && r.from.sin_addr.s_addr == to.s_addr;
        });
        if (got == 0) {
            missed = true;
            if (!o.keepGoing)
                break;
            ++lost;
            continue;
        }
        ++answered;
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - asked;
        if (first < 0)
            first = took.count();
        longest = std::max(longest, took.count());
        if (times)
            std::fprintf(times, "%.6f\n", took.count());
        std::this_thread::sleep_for(std::chrono::milliseconds(o.everyMs));
    } while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < o.forSeconds
             && !exists(o.stop));
    std::printf("probes=%ld answered=%ld first_s=%.6f max_s=%.6f", probes, answered, first, longest);
    if (o.keepGoing)
        std::printf(" lost=%ld", lost);
    std::printf("\n");
    if (times)
        std::fclose(times);
    close(fd);
    return missed ? 1 : 0;
}

int runAnswer(const Options& o)
{
    std::optional<in_addr> broadcast;
    if (!o.to.empty())
        broadcast = parseAddress(o.to);
    checkSafe(o, broadcast);
    const int fd = openSocket(o, false);
    const NameBuf name = nameBuf(o.name);
    signalReady(o);
    if (broadcast) {
        const sockaddr_in sa = socketAddress(*broadcast, o.port);
        sendRecord(fd, makePresence(mkJoin, name), sa);
        sendRecord(fd, makePresence(mkEnum, name), sa);
    }
    const long answered = receiveFor(fd, o.timeout, o.count, [&](const Received& r) {
        printReceived(o, r);
        if (r.message.kind != mkEnum)
            return false;
        checkSafe(o, r.from.sin_addr);
        sendRecord(fd, makePresence(mkHere, name), socketAddress(r.from.sin_addr, o.port));
        return true;
    });
    close(fd);
    return (o.count >= 0 && answered < o.count) ? 1 : 0;
}

int runStorm(const Options& o)
{
    if (o.first.empty() || o.hosts <= 0)
        die("storm needs --first ADDR --hosts N");
    const in_addr first = parseAddress(o.first);
    checkSafe(o, first);
    const int fd = openSocket(o, false);
    signalReady(o);
    std::optional<Received> asker;
    receiveFor(fd, o.timeout, 1, [&](const Received& r) {
        if (r.message.kind == mkEnum)
            asker = r;
        return asker.has_value();
    });
    if (!asker) {
        std::printf("answered=0 to=none\n");
        return 1;
    }
    checkSafe(o, asker->from.sin_addr);
    const sockaddr_in to = socketAddress(asker->from.sin_addr, o.port);
    const std::string prefix = o.prefix.empty() ? "peer" : o.prefix;
    // Records first, then the sends back to back: "at once".
    std::vector<Tpacket> records;
    for (long k = 1; k <= o.hosts; ++k) {
        char seq[24];
        std::snprintf(seq, sizeof seq, "%03ld", k);
        records.push_back(makePresence(mkHere, nameBuf(prefix + seq)));
    }
    for (long k = 0; k < o.hosts; ++k) {
        in_addr from{};
        from.s_addr = htonl(ntohl(first.s_addr) + static_cast<std::uint32_t>(k));
        sendRecord(fd, records[static_cast<std::size_t>(k)], to, from);
    }
    char addr[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &asker->from.sin_addr, addr, sizeof addr);
    std::printf("answered=%ld to=%s\n", o.hosts, addr);
    close(fd);
    return 0;
}

int runJoins(const Options& o)
{
    if (o.to.empty() || o.count < 0)
        die("joins needs --to ADDR --count N");
    const in_addr to = parseAddress(o.to);
    checkSafe(o, to);
    const int fd = openSocket(o, false);
    const sockaddr_in sa = socketAddress(to, o.port);
    const std::string prefix = o.prefix.empty() ? "j" : o.prefix;
    std::vector<Tpacket> records;
    records.reserve(static_cast<std::size_t>(o.count));
    for (long k = 1; k <= o.count; ++k) {
        char seq[24];
        std::snprintf(seq, sizeof seq, "%05ld", k);
        records.push_back(makePresence(mkJoin, nameBuf(prefix + seq)));
    }
    const auto start = std::chrono::steady_clock::now();
    for (const Tpacket& record : records)
        sendRecord(fd, record, sa);
    sendRecord(fd, makePresence(mkEnum, nameBuf("kpeer")), sa);
    const long answers = receiveFor(fd, o.timeout, 1, [](const Received& r) { return r.message.kind == mkHere; });
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    close(fd);
    if (answers < 1) {
        std::printf("sent=%ld answered_after=none\n", o.count);
        return 1;
    }
    std::printf("sent=%ld answered_after=%.3f\n", o.count, took.count());
    return 0;
}

std::vector<in_addr> interfaceBroadcasts()
{
    std::vector<in_addr> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        dieErrno("getifaddrs");
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_BROADCAST)
            || (a->ifa_flags & IFF_LOOPBACK) || !a->ifa_broadaddr)
            continue;
        out.push_back(reinterpret_cast<const sockaddr_in*>(a->ifa_broadaddr)->sin_addr);
    }
    freeifaddrs(list);
    return out;
}

// --to, or the broadcast addresses of the interfaces.
std::vector<in_addr> destinations(const Options& o)
{
    std::vector<in_addr> to;
    if (!o.to.empty())
        to.push_back(parseAddress(o.to));
    else
        to = interfaceBroadcasts();
    if (to.empty())
        die("no --to and no interface with a broadcast address");
    for (const in_addr a : to)
        checkSafe(o, a);
    return to;
}

std::uint16_t linkPortOf(const Options& o)
{
    if (o.linkPort <= 0 || o.linkPort > 65535)
        die("bad --link-port");
    return static_cast<std::uint16_t>(o.linkPort);
}

int runAnnounce(const Options& o)
{
    const auto fingerprint = fingerprintFromHex(
        QByteArrayView(o.fingerprint.data(), static_cast<qsizetype>(o.fingerprint.size())));
    if (!fingerprint)
        die("announce needs --fingerprint with 64 lowercase hex digits");
    const std::vector<in_addr> to = destinations(o);
    const int fd = openSocket(o, true);
    const Tpacket packet = makeLinkAnnouncement(nameBuf(o.name), linkPortOf(o), *fingerprint);
    for (long i = 0; i < (o.count < 0 ? 1 : o.count); ++i)
        for (const in_addr a : to)
            sendRecord(fd, packet, socketAddress(a, o.port));
    close(fd);
    return 0;
}

struct ScriptedLinkPeer {
    in_addr address{};
    NameBuf name{};
    Tpacket announcement{};
    long heartbeats = 0;
};

std::vector<in_addr> linkPeerAddresses(const Options& o)
{
    std::vector<in_addr> out;
    if (!o.addresses.empty()) {
        FILE* f = std::fopen(o.addresses.c_str(), "r");
        if (!f)
            dieErrno(o.addresses);
        char line[128];
        while (std::fgets(line, sizeof line, f) && static_cast<long>(out.size()) < o.count) {
            std::string text(line);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
                text.pop_back();
            if (!text.empty())
                out.push_back(parseAddress(text));
        }
        std::fclose(f);
    } else {
        const in_addr first = parseAddress(o.first);
        for (long k = 0; k < o.count; ++k) {
            in_addr a{};
            a.s_addr = htonl(ntohl(first.s_addr) + static_cast<std::uint32_t>(k));
            out.push_back(a);
        }
    }
    if (static_cast<long>(out.size()) < o.count)
        die("fewer addresses than --count");
    return out;
}

int runLinkPeers(const Options& o)
{
    if (o.count <= 0 || (o.first.empty() && o.addresses.empty()))
        die("linkpeers needs --count N and --first ADDR or --addresses FILE");
    const std::vector<in_addr> to = destinations(o);
    const std::vector<in_addr> addresses = linkPeerAddresses(o);
    for (const in_addr a : addresses)
        checkSafe(o, a);
    const std::string prefix = o.prefix.empty() ? "link" : o.prefix;
    const std::uint16_t linkPort = linkPortOf(o);
    std::vector<ScriptedLinkPeer> peers(addresses.size());
    for (std::size_t k = 0; k < peers.size(); ++k) {
        char seq[24];
        std::snprintf(seq, sizeof seq, "%03zu", k + 1);
        const std::string name = prefix + seq;
        peers[k].address = addresses[k];
        peers[k].name = nameBuf(name);
        // A fingerprint of its own, as if each peer had its own certificate.
        const QByteArray fingerprint = QCryptographicHash::hash(QByteArray::fromStdString("kpeer link peer " + name),
                                                                QCryptographicHash::Sha256);
        peers[k].announcement = makeLinkAnnouncement(peers[k].name, linkPort, fingerprint);
    }
    // One heartbeat round is a datagram for each peer at once: room for all of them.
    Options withBuffer = o;
    if (withBuffer.rcvbuf == 0)
        withBuffer.rcvbuf = 4 * 1024 * 1024;
    const int fd = openSocket(withBuffer, false);
    const int on = 1;
    if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
        dieErrno("IP_PKTINFO");
    for (const ScriptedLinkPeer& p : peers) {
        for (const in_addr a : to) {
            const sockaddr_in sa = socketAddress(a, o.port);
            sendRecord(fd, makePresence(mkJoin, p.name), sa, p.address);
            sendRecord(fd, p.announcement, sa, p.address);
        }
    }
    signalReady(o);
    // Answers to the announcements above come at once; a heartbeat is an
    // announcement that comes later.
    const auto heartbeatsFrom = std::chrono::steady_clock::now() + std::chrono::seconds(5);

    const auto exists = [](const std::string& path) {
        struct stat st = {};
        return !path.empty() && stat(path.c_str(), &st) == 0;
    };
    const auto peerAt = [&](in_addr a) -> ScriptedLinkPeer* {
        for (ScriptedLinkPeer& p : peers)
            if (p.address.s_addr == a.s_addr)
                return &p;
        return nullptr;
    };
    const Deadline deadline(o.timeout);
    while (deadline.remainingMs() > 0 && !exists(o.stop)) {
        pollfd pfd{fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, std::min(deadline.remainingMs(), 200));
        if (ready < 0 && errno != EINTR)
            dieErrno("poll");
        if (ready <= 0)
            continue;
        Tpacket packet{};
        sockaddr_in from{};
        iovec iov{&packet, kWireSize};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t got = recvmsg(fd, &msg, 0);
        if (got < 0)
            dieErrno("recvmsg");
        if (peerAt(from.sin_addr))
            continue; // one of ours, back by broadcast
        std::optional<in_addr> destination;
        for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
            if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
                in_pktinfo info{};
                std::memcpy(&info, CMSG_DATA(cm), sizeof info);
                destination = info.ipi_addr;
            }
        }
        if (!destination || got != kWireSize)
            continue;
        ScriptedLinkPeer* addressed = peerAt(*destination);
        // A datagram to one peer's address is that peer's; one to a broadcast address is everyone's.
        std::vector<ScriptedLinkPeer*> hearers;
        if (addressed)
            hearers.push_back(addressed);
        else
            for (ScriptedLinkPeer& p : peers)
                hearers.push_back(&p);
        checkSafe(o, from.sin_addr);
        const sockaddr_in back = socketAddress(from.sin_addr, o.port);
        if (packet.kind == mkEnum) {
            for (ScriptedLinkPeer* p : hearers) {
                sendRecord(fd, makePresence(mkHere, p->name), back, p->address);
                sendRecord(fd, p->announcement, back, p->address);
            }
        } else if (packet.kind == mkLinkAnnounce && decodeLinkAnnouncement(packet, static_cast<int>(got))) {
            for (ScriptedLinkPeer* p : hearers) {
                if (addressed && std::chrono::steady_clock::now() >= heartbeatsFrom)
                    ++p->heartbeats;
                sendRecord(fd, p->announcement, back, p->address);
            }
        }
    }
    long heartbeats = 0;
    long heard = 0;
    for (const ScriptedLinkPeer& p : peers) {
        heartbeats += p.heartbeats;
        heard += p.heartbeats > 0 ? 1 : 0;
    }
    std::printf("peers=%zu heartbeats=%ld peers_heard=%ld\n", peers.size(), heartbeats, heard);
    close(fd);
    return 0;
}

long toNumber(const char* text, const char* option)
{
    const auto v = wholeNumber(text);
    if (!v)
        die(std::string("bad number for ") + option + ": " + text);
    return *v;
}

Options parse(int argc, char** argv)
{
    if (argc < 2)
        die("usage: kpeer listen|send|burst|probe|answer|storm|joins|announce|linkpeers [options] (see the top of "
            "kpeer.cpp)");
    Options o;
    o.command = argv[1];
    int i = 2;
    if (o.command == "send") {
        if (argc < 3)
            die("send needs a kind");
        o.kindName = argv[2];
        i = 3;
    }
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc)
                die(a + " needs a value");
            return argv[++i];
        };
        if (a == "--to")
            o.to = value();
        else if (a == "--bind")
            o.bind = value();
        else if (a == "--name")
            o.name = value();
        else if (a == "--text")
            o.text = value();
        else if (a == "--prefix")
            o.prefix = value();
        else if (a == "--first")
            o.first = value();
        else if (a == "--ready")
            o.ready = value();
        else if (a == "--fingerprint")
            o.fingerprint = value();
        else if (a == "--addresses")
            o.addresses = value();
        else if (a == "--link-port")
            o.linkPort = toNumber(value(), "--link-port");
        else if (a == "--count")
            o.count = toNumber(value(), "--count");
        else if (a == "--hosts")
            o.hosts = toNumber(value(), "--hosts");
        else if (a == "--port")
            o.port = static_cast<int>(toNumber(value(), "--port"));
        else if (a == "--pace-us")
            o.paceUs = toNumber(value(), "--pace-us");
        else if (a == "--length")
            o.length = toNumber(value(), "--length");
        else if (a == "--rcvbuf")
            o.rcvbuf = static_cast<int>(toNumber(value(), "--rcvbuf"));
        else if (a == "--timeout")
            o.timeout = std::strtod(value(), nullptr);
        else if (a == "--stamp")
            o.stamp = true;
        else if (a == "--sport")
            o.sourcePort = true;
        else if (a == "--summary")
            o.summary = true;
        else if (a == "--keep-going")
            o.keepGoing = true;
        else if (a == "--mail")
            o.mail = true;
        else if (a == "--after")
            o.after = value();
        else if (a == "--stop")
            o.stop = value();
        else if (a == "--times")
            o.times = value();
        else if (a == "--every-ms")
            o.everyMs = toNumber(value(), "--every-ms");
        else if (a == "--for")
            o.forSeconds = std::strtod(value(), nullptr);
        else if (a == "--kinds") {
            std::string list = value();
            for (std::size_t p = 0; p <= list.size();) {
                const std::size_t comma = std::min(list.find(',', p), list.size());
                o.kinds.insert(kindFromName(list.substr(p, comma - p)));
                p = comma + 1;
            }
        } else
            die("unknown option: " + a);
    }
    if (o.port <= 0 || o.port > 65535)
        die("bad port");
    return o;
}

} // namespace

int main(int argc, char** argv)
{
    const Options o = parse(argc, argv);
    if (o.command == "listen")
        return runListen(o);
    if (o.command == "send")
        return runSend(o);
    if (o.command == "burst")
        return runBurst(o);
    if (o.command == "answer")
        return runAnswer(o);
    if (o.command == "probe")
        return runProbe(o);
    if (o.command == "storm")
        return runStorm(o);
    if (o.command == "joins")
        return runJoins(o);
    if (o.command == "announce")
        return runAnnounce(o);
    if (o.command == "linkpeers")
        return runLinkPeers(o);
    die("unknown command: " + o.command);
}
