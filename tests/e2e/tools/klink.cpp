// klink: a link peer without a window, on the same LinkService the program
// uses. It speaks the datagrams a Kestro sends about the link on UDP port
// 260 (join, who-is-there, here, the link announcement) and mail over the
// link; nothing else. Meant to run inside the test namespaces of tests/e2e/lib;
// anywhere else it refuses port 260 and every destination outside 127.0.0.0/8.
//
//   klink serve --name N --folder F --mailbox FILE [--announce-fingerprint HEX]
//       Joins, announces, asks who is there, answers who-is-there with "here" and its
//       announcement, keeps its heartbeats, and stores each mail that comes
//       over the link as one line "<name>\t<text>\n" in FILE (text escaped
//       like kpeer listen: "\\" "\r" "\n" "\t" "\xHH"), synced to disk before
//       it is acknowledged. Runs until killed or --timeout.
//       --announce-fingerprint: announce that fingerprint instead of its
//       own certificate's (a forger who copied another peer's record); the
//       channel still shows its own certificate.
//   klink send --name N --folder F --to NAME --count C [--text T] [--burst] [--mailbox FILE]
//       Like serve, then waits to hear NAME (an announcement), sends C mails
//       one after another (each when the one before was acknowledged), or all
//       at once with --burst, and prints
//         "delivered=D of C held=H p50_ms=X p99_ms=Y max_ms=Z seconds=S"
//       (milliseconds from sendMail to the acknowledgement, nearest rank;
//       seconds from the first sendMail to the last acknowledgement).
//       T is the text, "%n" in it the mail's number (00001..); default
//       "klink mail %n". Exit 0 when all C were acknowledged within --timeout,
//       1 otherwise, 3 when NAME's key changed (blocked).
//   klink fingerprint --folder F
//       The certificate's SHA-256 in F (made when F has none), 64 hex digits.
//   klink code --folder F --with HEX
//       The short code two people read aloud, from F's fingerprint and HEX.
//
// Common options: --link-port P (TCP, default 26260; 0 any), --broadcast
// ADDR (where join and announcement go; default the broadcast address of
// each interface but loopback), --udp-port P (default 260), --timeout S
// (default 60), --ready FILE (made once listening and announced), --heartbeat
// MS (default 30000). Lines on stdout say what happened ("heard NAME",
// "stored NAME", "held ID", "delivered ID").

#include "core/LinkAnnouncement.h"
#include "core/Tpacket.h"
#include "link/LinkIdentity.h"
#include "link/LinkService.h"
#include "link/PinStore.h"
#include "tests/e2e/tools/TestNamespace.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QTimer>
#include <QUdpSocket>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Options {
    std::string command;
    QByteArray name;
    QString folder;
    QString mailbox;
    QByteArray to;
    QByteArray text = "klink mail %n";
    QByteArray announceFingerprint;
    QByteArray with;
    QString ready;
    QList<QHostAddress> broadcast;
    long count = 1;
    double timeout = 60;
    int linkPort = kDefaultLinkPort;
    int udpPort = 260;
    int heartbeatMs = 30000;
    bool burst = false;
};

[[noreturn]] void die(const QString& message)
{
    std::fprintf(stderr, "klink: %s\n", qPrintable(message));
    std::exit(2);
}

void say(const QByteArray& line)
{
    std::printf("%s\n", line.constData());
    std::fflush(stdout);
}

QByteArray escaped(const QByteArray& bytes)
{
    QByteArray out;
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f)
                out += "\\x" + QByteArray::number(c, 16).rightJustified(2, '0').toUpper();
            else
                out += ch;
        }
    }
    return out;
}

bool isLoopback(const QHostAddress& address)
{
    return address.isInSubnet(QHostAddress(QStringLiteral("127.0.0.0")), 8);
}

// Datagrams leave only inside a test namespace, or to loopback on a port other than 260.
void checkSafe(const Options& o, const QHostAddress& destination)
{
    if (inTestNetNamespace())
        return;
    if (o.udpPort == 260)
        die(QStringLiteral("refusing UDP port 260 outside a test namespace; run inside one (tests/e2e/lib/subnet.sh)"));
    if (!isLoopback(destination))
        die(QStringLiteral("refusing to send outside loopback from outside a test namespace"));
}

QList<QHostAddress> interfaceBroadcasts()
{
    QList<QHostAddress> out;
    for (const QNetworkInterface& i : QNetworkInterface::allInterfaces()) {
        if (i.flags().testFlag(QNetworkInterface::IsLoopBack) || !i.flags().testFlag(QNetworkInterface::IsUp))
            continue;
        for (const QNetworkAddressEntry& e : i.addressEntries())
            if (e.ip().protocol() == QAbstractSocket::IPv4Protocol && !e.broadcast().isNull())
                out.append(e.broadcast());
    }
    return out;
}

// What both serve and send are: the service, the UDP side and the mailbox.
class Peer : public QObject {
public:
    explicit Peer(Options o)
        : m_o(std::move(o))
    {
        LinkServiceConfig config;
        config.folder = m_o.folder;
        config.port = static_cast<quint16>(m_o.linkPort);
        config.heartbeat = std::chrono::milliseconds(m_o.heartbeatMs);
        m_service = new LinkService(config, this);
        m_service->setStoreMail(
            [this](const QByteArray& name, const QByteArray& text, const QHostAddress&) { return store(name, text); });
        connect(m_service, &LinkService::announceTo, this, [this](const QHostAddress& a) { announce(a); });
        connect(m_service, &LinkService::delivered, this,
                [](const QByteArray&, const QByteArray& id) { say("delivered " + id.toHex()); });
        connect(m_service, &LinkService::held, this,
                [](const QByteArray& name, const QByteArray& id) { say("held " + id.toHex() + " to " + name); });
        connect(m_service, &LinkService::keyMismatch, this, [](const QByteArray& name, const QHostAddress& a) {
            say("key mismatch " + name + " at " + a.toString().toLatin1());
        });
        connect(m_service, &LinkService::peerRemoved, this,
                [](const QByteArray& name, const QHostAddress&) { say("removed " + name); });
    }

    LinkService* service() const { return m_service; }
    const Options& options() const { return m_o; }

    void start()
    {
        if (!m_o.mailbox.isEmpty()) {
            m_mailbox = ::open(QFile::encodeName(m_o.mailbox).constData(),
                               O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (m_mailbox < 0)
                die(m_o.mailbox + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno)));
        }
        for (const QHostAddress& b : m_o.broadcast)
            checkSafe(m_o, b);
        QString error;
        if (!m_service->start(&error))
            die(QStringLiteral("the link does not start: ") + error);
        m_record = m_service->announcement(makeNameBuf(m_o.name));
        if (!m_o.announceFingerprint.isEmpty()) {
            const auto forged = fingerprintFromHex(m_o.announceFingerprint);
            if (!forged)
                die(QStringLiteral("--announce-fingerprint needs 64 lowercase hex digits"));
            m_record = makeLinkAnnouncement(makeNameBuf(m_o.name), m_service->port(), *forged);
        }
        if (!m_udp.bind(QHostAddress::AnyIPv4, static_cast<quint16>(m_o.udpPort)))
            die(QStringLiteral("UDP port %1: %2").arg(m_o.udpPort).arg(m_udp.errorString()));
        connect(&m_udp, &QUdpSocket::readyRead, this, [this] { readDatagrams(); });
        say("klink name=" + m_o.name + " fingerprint=" + fingerprintHex(m_service->identity().fingerprint())
            + " port=" + QByteArray::number(m_service->port()));
        // As an instance starts: join, the announcement, then who is there
        // (each Kestro answers with "here" and its announcement).
        for (const QHostAddress& b : m_o.broadcast) {
            sendRecord(makePresence(mkJoin, makeNameBuf(m_o.name)), b);
            sendRecord(m_record, b);
            sendRecord(makePresence(mkEnum, makeNameBuf(m_o.name)), b);
        }
        if (!m_o.ready.isEmpty()) {
            QFile ready(m_o.ready);
            if (!ready.open(QIODevice::WriteOnly))
                die(QStringLiteral("cannot make ") + m_o.ready);
        }
    }

private:
    void sendRecord(const Tpacket& record, const QHostAddress& to)
    {
        checkSafe(m_o, to);
        const auto sent = m_udp.writeDatagram(reinterpret_cast<const char*>(&record), kWireSize, to,
                                              static_cast<quint16>(m_o.udpPort));
        if (sent != kWireSize)
            say("send to " + to.toString().toLatin1() + " failed: " + m_udp.errorString().toLatin1());
    }

    void announce(const QHostAddress& to) { sendRecord(m_record, to); }

    void readDatagrams()
    {
        while (m_udp.hasPendingDatagrams()) {
            const QNetworkDatagram d = m_udp.receiveDatagram(kWireSize + 1);
            const QHostAddress from(d.senderAddress().toIPv4Address());
            const QByteArray bytes = d.data();
            Tpacket record{};
            std::memcpy(&record, bytes.constData(),
                        static_cast<std::size_t>(std::min<qsizetype>(bytes.size(), kWireSize)));
            if (bytes.size() != kWireSize)
                continue;
            if (record.kind == mkEnum) {
                if (decodeReceived(record).name == m_o.name)
                    continue; // our own question, if we asked
                sendRecord(makePresence(mkHere, makeNameBuf(m_o.name)), from);
                sendRecord(m_record, from);
                continue;
            }
            if (record.kind != mkLinkAnnounce)
                continue;
            const auto heard = decodeLinkAnnouncement(record, static_cast<int>(bytes.size()));
            if (!heard || heard->name == m_o.name)
                continue; // our own, back by broadcast
            const LinkHeard what = m_service->heard(*heard, from, m_o.name);
            if (what == LinkHeard::Ignored)
                continue;
            if (!m_known.contains(heard->name)) {
                m_known.insert(heard->name, true);
                say("heard " + heard->name + " at " + from.toString().toLatin1());
            }
            if (what == LinkHeard::Reply)
                announce(from);
        }
    }

    bool store(const QByteArray& name, const QByteArray& text)
    {
        if (m_mailbox < 0)
            return false;
        const QByteArray line = name + '\t' + escaped(text) + '\n';
        qsizetype done = 0;
        while (done < line.size()) {
            const ssize_t n = ::write(m_mailbox, line.constData() + done, static_cast<std::size_t>(line.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += n;
        }
        if (::fdatasync(m_mailbox) != 0)
            return false;
        say("stored " + name);
        return true;
    }

    Options m_o;
    LinkService* m_service = nullptr;
    QUdpSocket m_udp;
    Tpacket m_record{};
    QHash<QByteArray, bool> m_known;
    int m_mailbox = -1;
};

QByteArray mailText(const Options& o, long n)
{
    QByteArray text = o.text;
    text.replace("%n", QByteArray::number(static_cast<qlonglong>(n)).rightJustified(5, '0'));
    return text;
}

double nearestRank(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

int runSend(Peer& peer)
{
    const Options& o = peer.options();
    LinkService* service = peer.service();
    QElapsedTimer clock;
    clock.start();
    QHash<QByteArray, qint64> sentAt; // id -> ns of the clock
    std::vector<double> latencies;
    long sent = 0;
    long held = 0;
    qint64 firstSent = -1;
    qint64 lastDelivered = -1;
    int rc = 1;

    bool finished = false;
    const auto finish = [&](int code) {
        if (finished)
            return;
        finished = true;
        rc = code;
        const auto ms = [](double ns) { return ns / 1e6; };
        std::printf("delivered=%zu of %ld held=%ld p50_ms=%.2f p99_ms=%.2f max_ms=%.2f seconds=%.3f\n",
                    latencies.size(), o.count, held, ms(nearestRank(latencies, 0.5)), ms(nearestRank(latencies, 0.99)),
                    ms(nearestRank(latencies, 1.0)),
                    firstSent < 0 || lastDelivered < 0 ? 0.0 : static_cast<double>(lastDelivered - firstSent) / 1e9);
        std::fflush(stdout);
        QCoreApplication::exit(code);
    };
    const auto sendOne = [&]() -> bool {
        ++sent;
        QByteArray id;
        QString error;
        const qint64 at = clock.nsecsElapsed();
        const LinkSendResult r = service->sendMail(o.to, mailText(o, sent), &id, &error);
        switch (r) {
        case LinkSendResult::Queued:
            if (firstSent < 0)
                firstSent = at;
            sentAt.insert(id, at);
            return true;
        case LinkSendResult::Blocked:
            say("blocked: " + o.to + "'s key has changed");
            finish(3);
            return false;
        case LinkSendResult::NotLink:
            say("not a link peer: " + o.to);
            finish(1);
            return false;
        case LinkSendResult::Failed:
            say("failed: " + error.toUtf8());
            finish(1);
            return false;
        }
        return false;
    };
    const auto sendAll = [&] {
        if (o.burst) {
            while (sent < o.count)
                if (!sendOne())
                    return;
        } else {
            sendOne();
        }
    };
    QObject::connect(service, &LinkService::held, &peer, [&](const QByteArray&, const QByteArray& id) {
        if (sentAt.contains(id))
            ++held;
    });
    QObject::connect(service, &LinkService::delivered, &peer, [&](const QByteArray&, const QByteArray& id) {
        const auto it = sentAt.constFind(id);
        if (it == sentAt.constEnd())
            return;
        lastDelivered = clock.nsecsElapsed();
        latencies.push_back(static_cast<double>(lastDelivered - *it));
        sentAt.erase(it);
        if (static_cast<long>(latencies.size()) == o.count)
            finish(0);
        else if (!o.burst && sent < o.count)
            sendOne();
    });
    bool started = false;
    QTimer wait;
    QObject::connect(&wait, &QTimer::timeout, &peer, [&] {
        if (started || !service->speaksLink(o.to))
            return;
        started = true;
        wait.stop();
        const auto info = service->peer(o.to);
        say("sending to " + o.to + (info ? " at " + info->address.toString().toLatin1() : QByteArray()));
        sendAll();
    });
    wait.start(20);
    QTimer::singleShot(static_cast<int>(o.timeout * 1000), &peer, [&] {
        if (!started)
            say("never heard " + o.to);
        finish(1);
    });
    QCoreApplication::exec();
    return rc;
}

long toNumber(const char* text, const char* option)
{
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (*text == 0 || *end != 0 || v < 0)
        die(QStringLiteral("bad number for %1: %2").arg(QLatin1String(option), QLatin1String(text)));
    return v;
}

Options parse(int argc, char** argv)
{
    if (argc < 2)
        die(QStringLiteral("usage: klink serve|send|fingerprint|code [options] (see the top of klink.cpp)"));
    Options o;
    o.command = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc)
                die(QString::fromStdString(a) + QStringLiteral(" needs a value"));
            return argv[++i];
        };
        if (a == "--name")
            o.name = value();
        else if (a == "--folder")
            o.folder = QString::fromLocal8Bit(value());
        else if (a == "--mailbox")
            o.mailbox = QString::fromLocal8Bit(value());
        else if (a == "--to")
            o.to = value();
        else if (a == "--text")
            o.text = value();
        else if (a == "--announce-fingerprint")
            o.announceFingerprint = value();
        else if (a == "--with")
            o.with = value();
        else if (a == "--ready")
            o.ready = QString::fromLocal8Bit(value());
        else if (a == "--broadcast") {
            const QHostAddress b(QString::fromLatin1(value()));
            if (b.protocol() != QAbstractSocket::IPv4Protocol)
                die(QStringLiteral("--broadcast needs an IPv4 address"));
            o.broadcast.append(b);
        } else if (a == "--count")
            o.count = toNumber(value(), "--count");
        else if (a == "--timeout")
            o.timeout = std::strtod(value(), nullptr);
        else if (a == "--link-port")
            o.linkPort = static_cast<int>(toNumber(value(), "--link-port"));
        else if (a == "--udp-port")
            o.udpPort = static_cast<int>(toNumber(value(), "--udp-port"));
        else if (a == "--heartbeat")
            o.heartbeatMs = static_cast<int>(toNumber(value(), "--heartbeat"));
        else if (a == "--burst")
            o.burst = true;
        else
            die(QStringLiteral("unknown option: ") + QString::fromStdString(a));
    }
    if (o.folder.isEmpty())
        die(QStringLiteral("--folder is needed"));
    if (o.linkPort > 65535 || o.udpPort <= 0 || o.udpPort > 65535)
        die(QStringLiteral("bad port"));
    return o;
}

int runServe(Peer& peer)
{
    const double timeout = peer.options().timeout;
    if (timeout > 0)
        QTimer::singleShot(static_cast<int>(timeout * 1000), &peer, [] { QCoreApplication::exit(0); });
    return QCoreApplication::exec();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Options o = parse(argc, argv);
    if (o.command == "fingerprint" || o.command == "code") {
        const auto loaded = LinkIdentity::loadOrCreate(o.folder);
        if (!loaded.identity)
            die(loaded.error);
        if (o.command == "fingerprint") {
            say(fingerprintHex(loaded.identity->fingerprint()));
            return 0;
        }
        const auto other = fingerprintFromHex(o.with);
        if (!other)
            die(QStringLiteral("code needs --with and 64 lowercase hex digits"));
        say(shortCode(loaded.identity->fingerprint(), *other).toLatin1());
        return 0;
    }
    if (o.command != "serve" && o.command != "send")
        die(QStringLiteral("unknown command: ") + QString::fromStdString(o.command));
    if (o.name.isEmpty() || o.name.size() > 29)
        die(QStringLiteral("--name needs 1 to 29 bytes"));
    if (o.command == "serve" && o.mailbox.isEmpty())
        die(QStringLiteral("serve needs --mailbox FILE"));
    if (o.command == "send" && (o.to.isEmpty() || o.count < 1))
        die(QStringLiteral("send needs --to NAME and --count C"));
    if (o.broadcast.isEmpty())
        o.broadcast = interfaceBroadcasts();
    Peer peer(o);
    peer.start();
    return o.command == "serve" ? runServe(peer) : runSend(peer);
}
