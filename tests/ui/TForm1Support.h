#pragma once

// Shared by the main window's tests: a window on loopback ports of the test's
// own, with settings, mailbox folder and notices of its own.

#include "core/Messenger.h"
#include "core/Notices.h"
#include "core/Tpacket.h"
#include "net/TudpSocket.h"
#include "tray/Tnotify.h"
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

// A port value in socket-address byte order for a wire port.
inline std::int32_t swapped(int port)
{
    return ((port & 0xFF) << 8) | ((port >> 8) & 0xFF);
}

// A plain UDP socket on a loopback address of the test: a peer that sends
// datagrams to the window and sees what the window sends.
class LoopbackPeer {
public:
    explicit LoopbackPeer(const char* address = "0.0.0.0", int wirePort = 0)
        : m_fd(::socket(AF_INET, SOCK_DGRAM, 0))
    {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(wirePort));
        ::inet_pton(AF_INET, address, &sa.sin_addr);
        m_bound = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
        socklen_t length = sizeof sa;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &length);
        m_port = ntohs(sa.sin_port);
    }
    ~LoopbackPeer()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    bool bound() const { return m_bound; }
    int port() const { return m_port; }

    bool sendTo(int wirePort, const QByteArray& bytes) const
    {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(wirePort));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::sendto(m_fd, bytes.constData(), static_cast<size_t>(bytes.size()), 0,
                        reinterpret_cast<const sockaddr*>(&sa), sizeof sa)
               == bytes.size();
    }

    // The next datagram; nothing when none comes within a generous wait
    // (loopback delivers while the send runs).
    std::optional<QByteArray> receive(int waitMs = 5000) const
    {
        pollfd entry{m_fd, POLLIN, 0};
        if (::poll(&entry, 1, waitMs) != 1)
            return std::nullopt;
        QByteArray bytes(2048, '\0');
        const auto n = ::recv(m_fd, bytes.data(), static_cast<size_t>(bytes.size()), MSG_DONTWAIT);
        if (n < 0)
            return std::nullopt;
        bytes.resize(n);
        return bytes;
    }
    // Only what already waits.
    std::optional<QByteArray> receiveNow() const { return receive(0); }

private:
    int m_fd;
    bool m_bound = false;
    int m_port = 0;
};

inline int boundWirePort(std::intptr_t fd)
{
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&sa), &length) != 0)
        return -1;
    return ntohs(sa.sin_port);
}

inline int pendingBytes(std::intptr_t fd)
{
    int n = 0;
    return ::ioctl(static_cast<int>(fd), FIONREAD, &n) == 0 ? n : -1;
}

inline void runEventLoopFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop until `done` holds; a generous limit turns a fault
// into a failure instead of a hang.
inline bool runEventLoopUntil(const std::function<bool()>& done)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 10000)
        runEventLoopFor(2);
    return done();
}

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
    for (int i = 0; i < form.ListView1->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = form.ListView1->topLevelItem(i);
        rows.push_back({PeerList::nameOf(item), PeerList::addressOf(item)});
    }
    return rows;
}

inline QStringList poolLines(const TForm1& form)
{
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
        m_savedConfigHome = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.path()));
        writeIni("Mine");
        // Nothing sent from here may ever leave loopback: the first activation
        // reads these settings, so a settings store that misreads them stops
        // the test before any window can send.
        readconfig();
        ASSERT_EQ(Tconfig.broadcast, QByteArray("127.0.0.1")) << "the test's settings must keep every send on loopback";
        Tconfig = {false, QByteArrayLiteral("Mine"), QByteArrayLiteral("127.0.0.1")};
        m_savedNotices = notices();
        notices().showMessage = [this](const QString& text) { events.push_back(tagged("notice: " + text)); };
        notices().showError = [this](const QString& text) { events.push_back(tagged("error: " + text)); };
        notices().beep = [this] { events.push_back(tagged(QStringLiteral("beep"))); };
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
        notices() = m_savedNotices;
        qputenv("XDG_CONFIG_HOME", m_savedConfigHome);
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
    void feed(const LoopbackPeer& peer, const std::vector<QByteArray>& datagrams)
    {
        for (const QByteArray& bytes : datagrams)
            ASSERT_TRUE(peer.sendTo(windowPort, bytes));
        ASSERT_TRUE(runEventLoopUntil([this] { return pendingBytes(form->udpSocket1->sock) == 0; }));
        runEventLoopFor(1);
    }

    QString tagged(const QString& what) const
    {
        const bool hidden = form && form->notify1->hidden;
        return what + (hidden ? QStringLiteral(" [hidden]") : QString());
    }

    bool createMailbox = true;
    QTemporaryDir m_dir;
    LoopbackPeer watcher; // declared before the window: the window's leave still finds it
    std::unique_ptr<TForm1> form;
    int windowPort = -1;
    int terminations = 0; // closes that told the application to end
    std::int32_t designedPort = 0;
    std::int32_t designedSendport = 0;
    std::vector<QString> events;

private:
    QString m_savedCwd;
    QByteArray m_savedConfigHome;
    Notices m_savedNotices;
};

} // namespace form1test
