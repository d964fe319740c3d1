#pragma once

// Shared by the main window's tests: a window on loopback ports of the test's
// own, with settings, mailbox folder and notices of its own.

#include "core/Messenger.h"
#include "core/Notices.h"
#include "core/Roster.h"
#include "core/Tpacket.h"
#include "net/TudpSocket.h"
#include "tests/support/EventLoop.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/NoticeRecorder.h"
#include "tests/support/ScopedConfigHome.h"
#include "tray/Tnotify.h"
#include "ui/EntryLine.h"
#include "ui/PeerList.h"
#include "ui/TForm1.h"
#include "ui/Tconfig.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace form1test {

using testsupport::boundWirePort;
using testsupport::LoopbackSocket;
using testsupport::NoticeRecorder;
using testsupport::pendingBytes;
using testsupport::runEventLoopFor;
using testsupport::runEventLoopUntil;
using testsupport::ScopedConfigHome;
using testsupport::swapped;

// A record as a peer sends it: 532 bytes.
inline QByteArray datagram(std::uint8_t kind, const QByteArray& name, const QByteArray& text = {})
{
    Tpacket record;
    record.kind = kind;
    std::memcpy(record.sender, name.constData(), static_cast<size_t>(std::min<qsizetype>(name.size(), 29)));
    std::memcpy(record.text, text.constData(), static_cast<size_t>(std::min<qsizetype>(text.size(), 499)));
    return QByteArray(reinterpret_cast<const char*>(&record), kWireSize);
}

inline Tpacket recordOf(const QByteArray& bytes)
{
    Tpacket record;
    std::memcpy(&record, bytes.constData(), static_cast<size_t>(std::min<qsizetype>(bytes.size(), kWireSize)));
    return record;
}

// What the window sent, with the address each datagram went to (the
// watcher takes every loopback address on its port).
struct Sent {
    QByteArray to; // the destination address, dotted
    std::uint8_t kind = 0;
    QByteArray name;
    QByteArray text;
};

class DestinationWatcher {
public:
    explicit DestinationWatcher(const LoopbackSocket& socket)
        : m_fd(socket.fd())
    {
        const int on = 1;
        ::setsockopt(m_fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    }
    std::optional<Sent> receive(int waitMs = 5000) const
    {
        if (!LoopbackSocket::waitReadable(m_fd, waitMs))
            return std::nullopt;
        QByteArray bytes(70000, '\0');
        iovec part{bytes.data(), static_cast<size_t>(bytes.size())};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(m_fd, &message, MSG_DONTWAIT);
        if (n < 0)
            return std::nullopt;
        Sent sent;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info{};
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                char text[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, &info.ipi_addr, text, sizeof text);
                sent.to = text;
            }
        }
        bytes.resize(n);
        const Tpacket record = recordOf(bytes);
        sent.kind = record.kind;
        sent.name = QByteArray(record.sender);
        sent.text = QByteArray(record.text);
        return sent;
    }
    // Everything sent until nothing more comes for a moment: "kind@address".
    QStringList drain() const
    {
        QStringList all;
        while (const std::optional<Sent> sent = receive(200))
            all.append(QString::number(sent->kind) + '@' + QString::fromLatin1(sent->to));
        return all;
    }

private:
    int m_fd;
};

struct Row {
    QByteArray name;
    QByteArray address;
    bool operator==(const Row&) const = default;
};

inline void PrintTo(const Row& row, std::ostream* os)
{
    *os << '{' << row.name.toStdString() << ", " << row.address.toStdString() << '}';
}

inline std::vector<Row> rowsOf(const TForm1& form)
{
    std::vector<Row> rows;
    for (const Roster::Row& row : form.roster->rows())
        rows.push_back({row.name, row.address});
    return rows;
}

// The pool's lines once the lines of a burst have all gone in.
inline QStringList poolLines(const TForm1& form)
{
    testsupport::runEventLoopUntil([&form] { return form.poolSettled(); });
    QStringList lines;
    for (QTextBlock block = form.Memo1->document()->begin(); block.isValid(); block = block.next())
        lines.append(block.text());
    return lines;
}

// A main window whose settings say "Mine", no tray, broadcast to loopback;
// its socket takes a free port and its sends go to `watcher`, a peer of the
// test. Its mailbox lives in a folder of the test, which is the current
// folder while the fixture runs. Notices are recorded in `events`, each with
// the tray state at that moment.
class MainWindowTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_savedCwd = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(m_dir.path()));
        writeIni("Mine");
        // Nothing sent from here may ever leave loopback: the first activation
        // reads these settings, so a settings store that misreads them stops
        // the test before any window can send.
        readconfig();
        ASSERT_EQ(Tconfig.broadcast, QByteArray("127.0.0.1")) << "the test's settings must keep every send on loopback";
        Tconfig = {false, QByteArrayLiteral("Mine"), QByteArrayLiteral("127.0.0.1")};
        m_notices.tag = [this] { return trayTag(); };
        ASSERT_TRUE(watcher.bound());
        if (createMailbox) {
            ASSERT_TRUE(writeFile(QStringLiteral("messages.txt"), {}));
        }
    }

    void TearDown() override
    {
        if (form) {
            Tconfig.broadcast = QByteArrayLiteral("127.0.0.1");
            form.reset();
        }
        QDir::setCurrent(m_savedCwd);
        Tconfig = {};
    }

    void writeIni(const QByteArray& name) const
    {
        ASSERT_TRUE(writeFile(m_dir.filePath(QStringLiteral("Kestro.ini")),
                              "[main]\r\npcname=" + name + "\r\nsystray=0\r\nbroadcast=127.0.0.1\r\n"));
    }

    static bool writeFile(const QString& path, const QByteArray& bytes)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
    }

    static QByteArray readFile(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<no file>");
    }

    // Builds the window with its socket on a free port, sending to the watcher.
    void createForm()
    {
        form = std::make_unique<TForm1>();
        form->terminateApplication = [this] { ++terminations; };
        // The link's own tests turn it on with a folder and port of theirs.
        form->linkConfig = [] { return std::optional<LinkServiceConfig>(); };
        designedPort = form->udpSocket1->Port;
        designedSendport = form->udpSocket1->sendport();
        form->udpSocket1->Port = 0; // the kernel picks a free port
        form->udpSocket1->setSendport(swapped(watcher.port()));
    }

    // Creates, shows and lets the first activation run; the join and the
    // who-is-there it sends are taken off the watcher.
    void startForm()
    {
        createForm();
        form->show();
        ASSERT_TRUE(runEventLoopUntil([this] { return !form->firstActivate; }));
        ASSERT_TRUE(form->udpSocket1->opened);
        windowPort = boundWirePort(form->udpSocket1->sock);
        ASSERT_GT(windowPort, 0);
        ASSERT_TRUE(watcher.receive()) << form->Label3->text().toStdString(); // join
        ASSERT_TRUE(watcher.receive()) << form->Label3->text().toStdString(); // who is there
    }

    // Sends datagrams to the window and waits until it has handled them all.
    void feed(const LoopbackSocket& peer, const std::vector<QByteArray>& datagrams)
    {
        for (const QByteArray& bytes : datagrams)
            ASSERT_TRUE(peer.sendTo(windowPort, bytes));
        ASSERT_TRUE(runEventLoopUntil([this] { return pendingBytes(form->udpSocket1->sock) == 0; }));
        runEventLoopFor(1);
    }

    QString trayTag() const
    {
        const bool hidden = form && form->notify1->hidden;
        return hidden ? QStringLiteral(" [hidden]") : QString();
    }

    bool createMailbox = true;
    QTemporaryDir m_dir;
    ScopedConfigHome m_configHome{m_dir.path()};
    NoticeRecorder m_notices;
    LoopbackSocket watcher{"0.0.0.0"}; // declared before the window: the window's leave still finds it
    std::unique_ptr<TForm1> form;
    int windowPort = -1;
    int terminations = 0; // closes that told the application to end
    std::int32_t designedPort = 0;
    std::int32_t designedSendport = 0;
    std::vector<QString>& events = m_notices.events;

private:
    QString m_savedCwd;
};

} // namespace form1test
