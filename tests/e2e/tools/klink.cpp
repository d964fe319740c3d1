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
//   klink send-files --name N --folder F [--progress] [--answer-timeout S] NAME PATH...
//       Like serve, then waits to hear NAME and offers it the files and
//       folders at PATH over the transfer service the program uses. A
//       transfer a kill left unfinished in F (F/transfers) is taken up
//       instead of a new offer: it is offered again under its id. Ends with
//         "done id=ID files=N bytes=B seconds=S transfer_s=T sent_s=U running_at=W closed=C
//          rss_start_kib=R rss_peak_kib=P"
//       and exit 0: seconds from the offer, transfer_s from the accept (W:
//       that moment in seconds since 1970), to the receiver closing the
//       channel once it named the last file (C=1; C=0: it did not within
//       60 s), sent_s to the last byte sent; RSS when the link was up and
//       the peak since; cpu_s the CPU seconds the process used in all. Otherwise
//       "ended id=ID stage=STAGE why=SENTENCE" and exit 1; 1 also when
//       no answer came within --answer-timeout (default: --timeout) or the
//       whole took longer than --timeout. --progress: a line
//       "progress bytes=D of T files=F of N" on stderr at most twice a second.
//   klink receive-files --name N --folder F --downloads DIR [--accept|--decline] [--transfers K]
//       Like serve (without --mailbox: mail is refused), with files going to
//       DIR. Each offer is printed as "offer id=ID from=NAME files=N bytes=B
//       names=A/B/.." and accepted or declined (neither: left waiting).
//       Each end as "done id=ID files=N bytes=B transfer_s=T rss_start_kib=R
//       rss_peak_kib=P cpu_s=C", or "ended id=ID stage=STAGE why=SENTENCE". Exits
//       after K ends (default 1): 0 when each was Done (Declined with
//       --decline), 1 otherwise or at --timeout.
//   klink offer-raw --name N --folder F --to NAME --case C [--target PATH] [--at ADDR]
//       Like serve, then waits to hear NAME (or, with --at, goes straight to
//       ADDR on --link-port: a receiver that knows this key already need not
//       be heard again), opens a channel to it and sends
//       one OFFER made by hand, as no Kestro would make it (C below); when
//       the offer is accepted it sends every file's bytes ("hostile\n") and
//       ENTRY-DONE. Prints what came back, a line each:
//       "got TYPE[ reason=R]" for each frame, then "closed" or "quiet"
//       (nothing for 3 s after the last); exit 0 when the channel was
//       opened at all, 1 otherwise. Cases: dotdot ("../escape"), dotdot-inner
//       ("a/../../escape" after folder "a"), absolute (--target, default
//       /tmp/kestro-escape), control (ESC and LF in a name), nul, backslash
//       ("..\\escape"), dot ("./x"), deep (one file 10,000 folders down),
//       deep-listed (65 nested folders listed one by one, then a file),
//       long-name (a 256-byte name), duplicate (one path twice),
//       count-lie (more entries counted than given), size-overflow (sizes
//       whose sum passes 2^63), symlink (folder "link" with file "link/x":
//       a well-formed offer, for a download folder where "link" is a
//       symlink planted by the test).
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
#include "tests/e2e/tools/ToolSupport.h"
#include "transfer/TransferMessages.h"
#include "transfer/TransferService.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QRandomGenerator>
#include <QSslSocket>
#include <QTimer>
#include <QUdpSocket>
#include <QtEndian>

#include <fcntl.h>
#include <functional>
#include <sys/resource.h>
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
    QString downloads;
    QStringList paths;
    QByteArray rawCase;
    QByteArray target = "/tmp/kestro-escape";
    QHostAddress at;
    QList<QHostAddress> broadcast;
    long count = 1;
    double timeout = 60;
    double answerTimeout = -1;
    long transfers = 1;
    int linkPort = kDefaultLinkPort;
    int udpPort = 260;
    int heartbeatMs = 30000;
    bool burst = false;
    bool progress = false;
    bool accept = false;
    bool decline = false;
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
    return escapedBytes(bytes);
}

// Datagrams leave only inside a test namespace, or to loopback on a port other than 260.
void checkSafe(const Options& o, const QHostAddress& destination)
{
    bool ipv4 = false;
    const std::uint32_t to = destination.toIPv4Address(&ipv4);
    // Anything but IPv4 counts as outside loopback.
    if (const char* refusal = sendRefusal(o.udpPort, ipv4 ? to : 0))
        die(QString::fromLatin1(refusal));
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
    TransferService* transfers() const { return m_transfers; }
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
        if (m_o.command == "send-files" || m_o.command == "receive-files") {
            TransferServiceConfig config;
            config.stateFolder = QDir(m_o.folder).filePath(QStringLiteral("transfers"));
            config.downloadFolder = [this] { return m_o.downloads; };
            config.acceptVerifiedWithoutAsking = [] { return false; };
            m_transfers = new TransferService(m_service, config, this);
            m_transfers->restore();
        }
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
    TransferService* m_transfers = nullptr;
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

// VmRSS or VmHWM of this process, KiB.
long statusKib(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLong();
    return -1;
}

// CPU seconds this process used so far, user and system, all threads.
QByteArray cpuSeconds()
{
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0)
        return "-";
    const auto s = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return QByteArray::number(s(usage.ru_utime) + s(usage.ru_stime), 'f', 2);
}

// The RSS now, and the peak counted from now on.
long startPeak()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
    return statusKib("VmRSS");
}

const char* stageName(TransferStage stage)
{
    switch (stage) {
    case TransferStage::Preparing: return "preparing";
    case TransferStage::Offered: return "offered";
    case TransferStage::Running: return "running";
    case TransferStage::Waiting: return "waiting";
    case TransferStage::Done: return "done";
    case TransferStage::Declined: return "declined";
    case TransferStage::Cancelled: return "cancelled";
    case TransferStage::Failed: return "failed";
    }
    return "?";
}

// "done id=.. files=.. bytes=.." or "ended id=.. stage=.. why=..".
QByteArray endLine(const TransferInfo& info)
{
    if (info.stage == TransferStage::Done)
        return "done id=" + info.id.toHex() + " files=" + QByteArray::number(info.fileCount)
            + " bytes=" + QByteArray::number(info.totalSize);
    return "ended id=" + info.id.toHex() + " stage=" + stageName(info.stage)
        + " why=" + escaped(info.sentence.toUtf8());
}

QByteArray seconds(qint64 ns)
{
    return QByteArray::number(static_cast<double>(ns) / 1e9, 'f', 3);
}

// Whether a channel of the service still carries a transfer (a closed one
// is deleted soon after it closed).
// Runs start once, as soon as the name speaks the link (looked at every
// 20 ms by wait); started says whether it has.
void startWhenHeard(QTimer& wait, Peer& peer, const QByteArray& name, bool& started, const std::function<void()>& start)
{
    QObject::connect(&wait, &QTimer::timeout, &peer, [&wait, &peer, name, &started, start] {
        if (started || !peer.service()->speaksLink(name))
            return;
        started = true;
        wait.stop();
        start();
    });
    wait.start(20);
}

bool transferChannelOpen(const LinkService* service)
{
    const auto channels = service->findChildren<LinkConnection*>();
    return std::any_of(channels.begin(), channels.end(),
                       [](const LinkConnection* c) { return c->carries() == LinkCarries::Transfer; });
}

// How long a sender waits, once every byte went out, for the receiver to
// close the channel (it does once it has named the last file).
constexpr int kLingerSeconds = 60;

int runSendFiles(Peer& peer)
{
    const Options& o = peer.options();
    LinkService* service = peer.service();
    TransferService* transfers = peer.transfers();
    const long rssStart = startPeak();
    QElapsedTimer clock;
    clock.start();
    QByteArray id;
    qint64 offeredAt = -1;
    qint64 runningAt = -1;
    QByteArray runningWall = "-"; // the same moment, seconds since 1970
    qint64 progressAt = -1;
    int rc = 1;
    bool finished = false;
    const auto finish = [&](int code, const QByteArray& line) {
        if (finished)
            return;
        finished = true;
        rc = code;
        say(line);
        QCoreApplication::exit(code);
    };
    QObject::connect(transfers, &TransferService::changed, &peer, [&](const QByteArray& which) {
        if (which != id)
            return;
        const auto info = transfers->transfer(id);
        if (!info)
            return;
        const qint64 now = clock.nsecsElapsed();
        if (info->stage == TransferStage::Running && runningAt < 0) {
            runningAt = now;
            runningWall = QByteArray::number(static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0, 'f', 3);
        }
        if (o.progress && (progressAt < 0 || now - progressAt >= 500000000)) {
            progressAt = now;
            std::fprintf(stderr, "progress bytes=%lld of %lld files=%d of %d\n",
                         static_cast<long long>(info->progress.bytesDone),
                         static_cast<long long>(info->progress.bytesTotal), info->progress.filesDone,
                         info->progress.fileCount);
        }
    });
    QObject::connect(transfers, &TransferService::ended, &peer, [&](const QByteArray& which) {
        if (which != id)
            return;
        const auto info = transfers->transfer(id);
        if (!info)
            return finish(1, "ended id=" + id.toHex() + " stage=gone");
        if (info->stage != TransferStage::Done)
            return finish(1, endLine(*info));
        // Done means every byte went out; the receiver closes the channel once
        // it has named the last file. Until then the transfer is not over.
        const qint64 sentAt = clock.nsecsElapsed();
        const QByteArray done = endLine(*info);
        auto* closing = new QTimer(&peer);
        QObject::connect(closing, &QTimer::timeout, &peer, [&, closing, sentAt, done] {
            const bool open = transferChannelOpen(service);
            const qint64 now = clock.nsecsElapsed();
            if (open && now - sentAt < qint64(kLingerSeconds) * 1000000000)
                return;
            closing->stop();
            finish(0,
                   done + " seconds=" + seconds(now - offeredAt)
                       + " transfer_s=" + seconds(now - (runningAt < 0 ? offeredAt : runningAt))
                       + " sent_s=" + seconds(sentAt - (runningAt < 0 ? offeredAt : runningAt))
                       + " running_at=" + runningWall + " closed=" + (open ? "0" : "1")
                       + " rss_start_kib=" + QByteArray::number(static_cast<qlonglong>(rssStart)) + " rss_peak_kib="
                       + QByteArray::number(static_cast<qlonglong>(statusKib("VmHWM"))) + " cpu_s=" + cpuSeconds());
        });
        closing->start(10);
    });
    // A transfer a kill left behind to the same name is taken up again.
    for (const TransferInfo& info : transfers->transfers())
        if (info.direction == TransferDirection::Sending && info.peer == o.to) {
            id = info.id;
            say("resuming " + id.toHex() + " to " + o.to);
            break;
        }
    bool started = !id.isEmpty();
    if (started)
        offeredAt = clock.nsecsElapsed();
    QTimer wait;
    startWhenHeard(wait, peer, o.to, started, [&] {
        offeredAt = clock.nsecsElapsed();
        QString error;
        if (!transfers->send(o.to, o.paths, &id, &error))
            return finish(1, "refused: " + error.toUtf8());
        say("offered " + id.toHex() + " to " + o.to);
    });
    if (o.answerTimeout >= 0)
        QTimer::singleShot(static_cast<int>(o.answerTimeout * 1000), &peer, [&] {
            if (runningAt < 0)
                finish(1, started ? "no answer from " + o.to : "never heard " + o.to);
        });
    QTimer::singleShot(static_cast<int>(o.timeout * 1000), &peer, [&] {
        const auto info = id.isEmpty() ? std::nullopt : transfers->transfer(id);
        finish(1,
               !started   ? "never heard " + o.to
                   : info ? "timeout stage=" + QByteArray(stageName(info->stage))
                          : QByteArray("timeout"));
    });
    QCoreApplication::exec();
    return rc;
}

int runReceiveFiles(Peer& peer)
{
    const Options& o = peer.options();
    TransferService* transfers = peer.transfers();
    const long rssStart = startPeak();
    QElapsedTimer clock;
    clock.start();
    QHash<QByteArray, qint64> runningAt;
    long ends = 0;
    bool allWell = true;
    QObject::connect(transfers, &TransferService::offerArrived, &peer, [&](const QByteArray& id) {
        const auto info = transfers->transfer(id);
        if (!info)
            return;
        say("offer id=" + id.toHex() + " from=" + info->peer + " files=" + QByteArray::number(info->fileCount)
            + " bytes=" + QByteArray::number(info->totalSize) + " names=" + escaped(info->names.join('/').toUtf8()));
        if (o.accept)
            transfers->accept(id);
        else if (o.decline)
            transfers->decline(id);
    });
    QObject::connect(transfers, &TransferService::changed, &peer, [&](const QByteArray& id) {
        const auto info = transfers->transfer(id);
        if (info && info->stage == TransferStage::Running && !runningAt.contains(id))
            runningAt.insert(id, clock.nsecsElapsed());
    });
    QObject::connect(transfers, &TransferService::ended, &peer, [&](const QByteArray& id) {
        const auto info = transfers->transfer(id);
        if (!info)
            return;
        QByteArray line = endLine(*info);
        if (info->stage == TransferStage::Done)
            line += " transfer_s=" + seconds(clock.nsecsElapsed() - runningAt.value(id, 0))
                + " rss_start_kib=" + QByteArray::number(static_cast<qlonglong>(rssStart)) + " rss_peak_kib="
                + QByteArray::number(static_cast<qlonglong>(statusKib("VmHWM"))) + " cpu_s=" + cpuSeconds();
        say(line);
        const TransferStage want = o.decline ? TransferStage::Declined : TransferStage::Done;
        if (info->stage != want)
            allWell = false;
        if (++ends < o.transfers)
            return;
        // What this side said last (a DECLINE, a CANCEL) still goes out on
        // the closing channel: leave once it has, or after a few seconds.
        auto* closing = new QTimer(&peer);
        const qint64 since = clock.nsecsElapsed();
        QObject::connect(closing, &QTimer::timeout, &peer, [&, since] {
            if (transferChannelOpen(peer.service()) && clock.nsecsElapsed() - since < qint64(5) * 1000000000)
                return;
            QCoreApplication::exit(allWell ? 0 : 1);
        });
        closing->start(10);
    });
    QTimer::singleShot(static_cast<int>(o.timeout * 1000), &peer, [&] {
        say("timeout after " + QByteArray::number(static_cast<qlonglong>(ends)) + " ends");
        QCoreApplication::exit(1);
    });
    return QCoreApplication::exec();
}

// --- a hostile offer, made by hand -------------------------------------------

void putU16(QByteArray& out, quint16 v)
{
    char b[2];
    qToBigEndian(v, b);
    out.append(b, 2);
}
void putU32(QByteArray& out, quint32 v)
{
    char b[4];
    qToBigEndian(v, b);
    out.append(b, 4);
}
void putU64(QByteArray& out, quint64 v)
{
    char b[8];
    qToBigEndian(v, b);
    out.append(b, 8);
}

const QByteArray kHostileBytes = "hostile\n";

struct RawEntry {
    EntryKind kind = EntryKind::File;
    QByteArray path;
    quint64 size = static_cast<quint64>(kHostileBytes.size());
};

QByteArray rawOffer(const QByteArray& id, const QList<RawEntry>& entries, quint32 count)
{
    const QByteArray sum = QCryptographicHash::hash(kHostileBytes, QCryptographicHash::Sha256);
    QByteArray out = id;
    putU32(out, count);
    for (const RawEntry& e : entries) {
        out.append(static_cast<char>(e.kind));
        putU16(out, static_cast<quint16>(e.path.size()));
        out += e.path;
        if (e.kind == EntryKind::File) {
            putU64(out, e.size);
            out += sum;
        }
    }
    return out;
}

// The entries of a case, and the count the offer claims; nothing for an unknown case.
std::optional<std::pair<QList<RawEntry>, quint32>> hostileCase(const QByteArray& name, const QByteArray& target)
{
    QList<RawEntry> e;
    const auto file = [&](const QByteArray& path) { e.append({EntryKind::File, path}); };
    const auto folder = [&](const QByteArray& path) { e.append({EntryKind::Folder, path, 0}); };
    quint32 extra = 0;
    if (name == "dotdot") {
        file("../escape");
    } else if (name == "dotdot-inner") {
        folder("a");
        file("a/../../escape");
    } else if (name == "absolute") {
        file(target);
    } else if (name == "control") {
        file("esc\x1b[31mred\nline");
    } else if (name == "nul") {
        file(QByteArray("nul\0../../escape", 16));
    } else if (name == "backslash") {
        file("..\\..\\escape");
    } else if (name == "dot") {
        file("./x");
    } else if (name == "deep") {
        file(QByteArray("a/").repeated(10000) + "x");
    } else if (name == "deep-listed") {
        QByteArray path = "d";
        for (int i = 0; i < 65; ++i, path += "/d")
            folder(path);
        file(path + "x");
    } else if (name == "long-name") {
        file(QByteArray(256, 'n'));
    } else if (name == "duplicate") {
        file("twice");
        file("twice");
    } else if (name == "count-lie") {
        file("one");
        extra = 99999;
    } else if (name == "size-overflow") {
        e.append({EntryKind::File, "big1", quint64(1) << 62});
        e.append({EntryKind::File, "big2", quint64(1) << 62});
        e.append({EntryKind::File, "big3", quint64(1) << 62});
    } else if (name == "symlink") {
        folder("link");
        file("link/x");
    } else {
        return std::nullopt;
    }
    return std::make_pair(e, static_cast<quint32>(e.size()) + extra);
}

const char* frameName(quint8 type)
{
    switch (static_cast<TransferMessageType>(type)) {
    case TransferMessageType::Offer: return "OFFER";
    case TransferMessageType::Accept: return "ACCEPT";
    case TransferMessageType::Decline: return "DECLINE";
    case TransferMessageType::Resume: return "RESUME";
    case TransferMessageType::Data: return "DATA";
    case TransferMessageType::EntryDone: return "ENTRY-DONE";
    case TransferMessageType::Cancel: return "CANCEL";
    case TransferMessageType::Done: return "DONE";
    }
    return nullptr;
}

QByteArray frame(TransferMessageType type, const QByteArray& payload)
{
    QByteArray out(1, static_cast<char>(type));
    putU32(out, static_cast<quint32>(payload.size()));
    return out + payload;
}

int runOfferRaw(Peer& peer)
{
    const Options& o = peer.options();
    LinkService* service = peer.service();
    const auto hostile = hostileCase(o.rawCase, o.target);
    if (!hostile)
        die(QStringLiteral("unknown --case: ") + QString::fromLatin1(o.rawCase));
    QByteArray id(kTransferIdSize, 0);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(id.data()), kTransferIdSize / 4);
    const QByteArray offer = rawOffer(id, hostile->first, hostile->second);
    int rc = 1;
    bool opened = false;
    QSslSocket* socket = nullptr;
    QByteArray buffer;
    QTimer quiet;
    quiet.setSingleShot(true);
    quiet.setInterval(3000);
    bool finished = false;
    const auto finish = [&](const QByteArray& line) {
        if (finished)
            return;
        finished = true;
        say(line);
        QCoreApplication::exit(rc);
    };
    QObject::connect(&quiet, &QTimer::timeout, &peer, [&] { finish("quiet"); });
    const auto sendFiles = [&] {
        const QList<RawEntry>& entries = hostile->first;
        for (int i = 0; i < entries.size(); ++i) {
            if (entries[i].kind != EntryKind::File)
                continue;
            QByteArray data = id;
            putU32(data, static_cast<quint32>(i));
            putU64(data, 0);
            socket->write(frame(TransferMessageType::Data, data + kHostileBytes));
            QByteArray done = id;
            putU32(done, static_cast<quint32>(i));
            socket->write(frame(TransferMessageType::EntryDone, done));
        }
    };
    const auto readFrames = [&] {
        buffer += socket->readAll();
        while (buffer.size() >= 5) {
            const auto type = static_cast<quint8>(buffer[0]);
            const quint32 length = qFromBigEndian<quint32>(buffer.constData() + 1);
            if (length > 64 * 1024 * 1024)
                return finish("got a frame of " + QByteArray::number(length) + " bytes");
            if (static_cast<quint32>(buffer.size()) < 5 + length)
                break;
            const QByteArray payload = buffer.mid(5, length);
            buffer.remove(0, 5 + static_cast<qsizetype>(length));
            const char* name = frameName(type);
            QByteArray line = "got " + (name ? QByteArray(name) : "type " + QByteArray::number(type));
            if (type == static_cast<quint8>(TransferMessageType::Cancel))
                if (const auto cancel = decodeCancel(payload))
                    line += " reason=" + QByteArray::number(static_cast<int>(cancel->reason));
            say(line);
            if (type == static_cast<quint8>(TransferMessageType::Accept))
                sendFiles();
        }
        quiet.start();
    };
    bool started = false;
    QTimer wait;
    QObject::connect(&wait, &QTimer::timeout, &peer, [&] {
        if (started || (o.at.isNull() && !service->speaksLink(o.to)))
            return;
        started = true;
        wait.stop();
        QHostAddress address = o.at;
        quint16 port = static_cast<quint16>(o.linkPort);
        if (address.isNull()) {
            const auto info = service->peer(o.to);
            if (!info)
                return finish("never heard " + o.to);
            address = info->address;
            port = info->port;
        }
        socket = new QSslSocket(&peer);
        socket->setSslConfiguration(linkTlsConfiguration(service->identity(), QSslSocket::VerifyNone));
        QObject::connect(socket, &QSslSocket::encrypted, &peer, [&] {
            opened = true;
            rc = 0;
            say("offered case=" + o.rawCase + " bytes=" + QByteArray::number(offer.size()));
            socket->write(frame(TransferMessageType::Offer, offer));
            quiet.start();
        });
        QObject::connect(socket, &QSslSocket::readyRead, &peer, readFrames);
        QObject::connect(socket, &QSslSocket::disconnected, &peer, [&] { finish("closed"); });
        QObject::connect(socket, &QSslSocket::errorOccurred, &peer, [&] {
            if (socket->error() == QAbstractSocket::RemoteHostClosedError)
                return finish("closed");
            finish("error " + socket->errorString().toUtf8());
        });
        socket->connectToHostEncrypted(address.toString(), port);
    });
    wait.start(20);
    QTimer::singleShot(static_cast<int>(o.timeout * 1000), &peer,
                       [&] { finish(started ? (opened ? "timeout" : "never opened") : "never heard " + o.to); });
    QCoreApplication::exec();
    return rc;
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
    startWhenHeard(wait, peer, o.to, started, [&] {
        const auto info = service->peer(o.to);
        say("sending to " + o.to + (info ? " at " + info->address.toString().toLatin1() : QByteArray()));
        sendAll();
    });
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
    const auto v = wholeNumber(text);
    if (!v)
        die(QStringLiteral("bad number for %1: %2").arg(QLatin1String(option), QLatin1String(text)));
    return *v;
}

Options parse(int argc, char** argv)
{
    if (argc < 2)
        die(QStringLiteral("usage: klink serve|send|send-files|receive-files|offer-raw|fingerprint|code [options] (see "
                           "the top of klink.cpp)"));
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
        else if (a == "--downloads")
            o.downloads = QString::fromLocal8Bit(value());
        else if (a == "--progress")
            o.progress = true;
        else if (a == "--accept")
            o.accept = true;
        else if (a == "--decline")
            o.decline = true;
        else if (a == "--transfers")
            o.transfers = toNumber(value(), "--transfers");
        else if (a == "--answer-timeout")
            o.answerTimeout = std::strtod(value(), nullptr);
        else if (a == "--case")
            o.rawCase = value();
        else if (a == "--target")
            o.target = value();
        else if (a == "--at") {
            o.at = QHostAddress(QString::fromLatin1(value()));
            if (o.at.protocol() != QAbstractSocket::IPv4Protocol)
                die(QStringLiteral("--at needs an IPv4 address"));
        } else if (o.command == "send-files" && !a.empty() && a[0] != '-') {
            if (o.to.isEmpty())
                o.to = QByteArray::fromStdString(a);
            else
                o.paths.append(QString::fromLocal8Bit(argv[i]));
        } else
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
    static const std::vector<std::string> commands = {"serve", "send", "send-files", "receive-files", "offer-raw"};
    if (std::find(commands.begin(), commands.end(), o.command) == commands.end())
        die(QStringLiteral("unknown command: ") + QString::fromStdString(o.command));
    if (o.name.isEmpty() || o.name.size() > 29)
        die(QStringLiteral("--name needs 1 to 29 bytes"));
    if (o.command == "serve" && o.mailbox.isEmpty())
        die(QStringLiteral("serve needs --mailbox FILE"));
    if (o.command == "send" && (o.to.isEmpty() || o.count < 1))
        die(QStringLiteral("send needs --to NAME and --count C"));
    if (o.command == "send-files" && (o.to.isEmpty() || o.paths.isEmpty()))
        die(QStringLiteral("send-files needs NAME and at least one PATH"));
    if (o.command == "receive-files" && (o.downloads.isEmpty() || (o.accept && o.decline) || o.transfers < 1))
        die(QStringLiteral("receive-files needs --downloads DIR, at most one of --accept and --decline"));
    if (o.command == "offer-raw" && (o.to.isEmpty() || o.rawCase.isEmpty()))
        die(QStringLiteral("offer-raw needs --to NAME and --case C"));
    if (o.broadcast.isEmpty())
        o.broadcast = interfaceBroadcasts();
    Peer peer(o);
    peer.start();
    if (o.command == "send-files")
        return runSendFiles(peer);
    if (o.command == "receive-files")
        return runReceiveFiles(peer);
    if (o.command == "offer-raw")
        return runOfferRaw(peer);
    return o.command == "serve" ? runServe(peer) : runSend(peer);
}
