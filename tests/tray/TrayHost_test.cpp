#include "tray/TrayHost.h"

#include "tests/support/EventLoop.h"
#include "tests/support/PrivateBus.h"

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using testsupport::PrivateBus;
using testsupport::runEventLoopFor;
using testsupport::runEventLoopUntil;

// The StatusNotifier watcher as a panel runs it: a name on the bus, a
// property telling whether a host is registered, and the signal it sends
// when one registers. It answers from a thread of its own, as another
// program would, so the program's blocking question gets its answer.
class FakeWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredItems)
public:
    bool serve(const QDBusConnection& bus)
    {
        m_bus = bus;
        return serveObject() && m_bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"));
    }
    // As some watchers start: the name first, the object a moment later.
    bool serveNameFirst(const QDBusConnection& bus, int objectAfterMs)
    {
        m_bus = bus;
        if (!m_bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")))
            return false;
        QTimer::singleShot(objectAfterMs, this, [this] { serveObject(); });
        return true;
    }
    void stop()
    {
        m_bus.unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher"));
        m_bus.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
    }
    bool hostRegistered() const { return host.load(); }
    QStringList registeredItems() const
    {
        const std::lock_guard lock(m_itemsLock);
        return m_items;
    }
    int registrations() const
    {
        const std::lock_guard lock(m_itemsLock);
        return m_registrations;
    }
    void registerHost()
    {
        host = true;
        emit StatusNotifierHostRegistered();
    }

    std::atomic<bool> host = false;

public slots:
    void RegisterStatusNotifierItem(const QString& item)
    {
        const std::lock_guard lock(m_itemsLock);
        ++m_registrations;
        if (!m_items.contains(item))
            m_items << item;
    }

signals:
    void StatusNotifierHostRegistered();

private:
    bool serveObject()
    {
        return m_bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), this,
                                    QDBusConnection::ExportAllProperties | QDBusConnection::ExportAllSignals
                                        | QDBusConnection::ExportAllSlots);
    }

    QDBusConnection m_bus{QString()};
    mutable std::mutex m_itemsLock;
    QStringList m_items;
    int m_registrations = 0;
};

class TrayHostsTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus.isRunning()) << "dbus-daemon did not start";
        panelThread.start();
    }
    void TearDown() override
    {
        dropWatcher();
        panelThread.quit();
        panelThread.wait();
    }

    // The program's side, watching; counts hostAppeared.
    TrayHosts& hosts()
    {
        if (!m_hosts) {
            m_hosts = std::make_unique<TrayHosts>(bus.connect(QStringLiteral("program")));
            QObject::connect(m_hosts.get(), &TrayHosts::hostAppeared, [this] { ++appeared; });
        }
        return *m_hosts;
    }
    // objectAfterMs >= 0: the watcher takes its name first and serves its
    // object that much later.
    void startWatcher(bool withHost, int objectAfterMs = -1)
    {
        dropWatcher();
        watcher = std::make_unique<FakeWatcher>();
        watcher->host = withHost;
        watcher->moveToThread(&panelThread);
        const QDBusConnection connection = bus.connect(QStringLiteral("panel%1").arg(++panels));
        bool serving = false;
        inPanel([&] {
            serving = objectAfterMs < 0 ? watcher->serve(connection)
                                        : watcher->serveNameFirst(connection, objectAfterMs);
        });
        ASSERT_TRUE(serving);
    }
    void stopWatcher()
    {
        inPanel([this] { watcher->stop(); });
    }
    void registerHost()
    {
        inPanel([this] { watcher->registerHost(); });
    }
    // Gone in its own thread (at the latest when the thread ends).
    void dropWatcher()
    {
        if (watcher)
            watcher.release()->deleteLater();
    }
    // The watcher's work runs in its own thread.
    void inPanel(const std::function<void()>& work)
    {
        QMetaObject::invokeMethod(watcher.get(), work, Qt::BlockingQueuedConnection);
    }

    PrivateBus bus;
    QThread panelThread;
    std::unique_ptr<FakeWatcher> watcher;
    int appeared = 0;
    int panels = 0;

private:
    std::unique_ptr<TrayHosts> m_hosts;
};

TEST_F(TrayHostsTest, AHostIsThereOnlyWhenTheWatcherSaysSo)
{
    EXPECT_FALSE(hosts().statusNotifierHost()) << "no watcher";
    startWatcher(false);
    EXPECT_FALSE(hosts().statusNotifierHost()) << "a watcher without a host";
    registerHost();
    EXPECT_TRUE(hosts().statusNotifierHost());
}

TEST_F(TrayHostsTest, APanelStartedLaterIsSeenOnce)
{
    struct Case {
        const char* name;
        bool hostWithWatcher; // the watcher knows a host when it starts
    };
    for (const Case c : {Case{"watcher and host at once", true}, Case{"the host registers after the watcher", false}}) {
        SCOPED_TRACE(c.name);
        appeared = 0;
        TrayHosts watching(bus.connect(QStringLiteral("watching%1").arg(c.hostWithWatcher)));
        QObject::connect(&watching, &TrayHosts::hostAppeared, [this] { ++appeared; });
        watching.watch();
        runEventLoopFor(50);

        startWatcher(c.hostWithWatcher);
        if (!c.hostWithWatcher) {
            runEventLoopFor(200);
            EXPECT_EQ(appeared, 0) << "a watcher alone is no host";
            registerHost();
        }
        EXPECT_TRUE(runEventLoopUntil([this] { return appeared > 0; }));

        // The panel going and coming back is Qt's to handle: no second word.
        stopWatcher();
        startWatcher(true);
        registerHost();
        runEventLoopFor(200);
        EXPECT_EQ(appeared, 1);
        stopWatcher();
    }
}

// Qt serves each tray icon on a connection of its own, named after the
// program and the icon's number, and tells each new watcher about it once,
// when the watcher takes its name.
class TrayItem : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
};

TEST_F(TrayHostsTest, EveryWatcherThatStartsLaterListsTheIcon)
{
    struct Case {
        const char* name;
        int objectAfterMs; // -1: the watcher serves its object before it takes its name
        bool qtRegisters;  // Qt's own word reached the watcher
        bool iconShown;    // the icon's object is served
        int expectRegistrations;
    };
    const Case cases[] = {
        {"Qt's word was heard: nothing more", -1, true, true, 1},
        {"a watcher serving its object late missed Qt's word", 300, false, true, 1},
        {"the icon is hidden: nothing to list", 300, false, false, 0},
    };
    QDBusConnection iconBus = bus.connect(
        QStringLiteral("org.kde.StatusNotifierItem-%1-1").arg(QCoreApplication::applicationPid()));
    const QString iconName = iconBus.baseService();
    TrayItem icon;
    hosts().keepItemRegistered();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.iconShown) {
            ASSERT_TRUE(iconBus.registerObject(QStringLiteral("/StatusNotifierItem"), &icon));
        }
        startWatcher(true, c.objectAfterMs);
        if (c.qtRegisters) {
            iconBus.call(QDBusMessage::createMethodCall(QStringLiteral("org.kde.StatusNotifierWatcher"),
                                                        QStringLiteral("/StatusNotifierWatcher"),
                                                        QStringLiteral("org.kde.StatusNotifierWatcher"),
                                                        QStringLiteral("RegisterStatusNotifierItem"))
                         << iconName);
        }

        if (c.iconShown) {
            EXPECT_TRUE(runEventLoopUntil([&] { return watcher->registeredItems() == QStringList{iconName}; }))
                << watcher->registeredItems().join(u',').toStdString();
        }
        runEventLoopFor(2000); // every check that follows has been made
        EXPECT_EQ(watcher->registrations(), c.expectRegistrations);
        stopWatcher();
        iconBus.unregisterObject(QStringLiteral("/StatusNotifierItem"));
    }
}

// A listening socket at a path, as a bus daemon makes one.
class SocketFile {
public:
    SocketFile() = default;
    ~SocketFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    SocketFile(const SocketFile&) = delete;
    SocketFile& operator=(const SocketFile&) = delete;

    bool listen(const QString& path)
    {
        const QByteArray name = QFile::encodeName(path);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (name.size() >= qsizetype(sizeof address.sun_path))
            return false;
        std::copy(name.begin(), name.end(), address.sun_path);
        m_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        return m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
            && ::listen(m_fd, 1) == 0;
    }

private:
    int m_fd = -1;
};

// What lies at RUNTIME/bus decides between the user's bus and no bus at all.
struct BusPlaceCase {
    const char* name;
    const char* folder;         // the runtime folder, below a temporary one
    const char* expectedFolder; // as the address writes it; nullptr: no bus
    std::function<bool(const QString& busPath, SocketFile& socket)> make;
    bool rootOnly = false;
};

bool socketAt(const QString& path, SocketFile& socket)
{
    return socket.listen(path);
}

const BusPlaceCase busPlaceCases[] = {
    {"nothing there", "run", nullptr, [](const QString&, SocketFile&) { return true; }},
    {"a socket", "run", "run", socketAt},
    {"a socket in a folder whose name needs escapes", "run 1,x=%~", "run%201%2Cx%3D%25%7E", socketAt},
    {"a plain file", "run", nullptr,
     [](const QString& path, SocketFile&) {
         QFile file(path);
         return file.open(QIODevice::WriteOnly);
     }},
    {"a folder", "run", nullptr, [](const QString& path, SocketFile&) { return QDir().mkpath(path); }},
    {"a link to a socket", "run", nullptr,
     [](const QString& path, SocketFile& socket) {
         return socket.listen(path + QStringLiteral(".real")) && QFile::link(path + QStringLiteral(".real"), path);
     }},
    {"a socket of another user", "run", nullptr,
     [](const QString& path, SocketFile& socket) {
         return socket.listen(path) && ::lchown(QFile::encodeName(path).constData(), 65534, 65534) == 0;
     },
     true},
};

TEST(SessionBusAddress, OnlyASocketOfTheUsersOwnIsTheirBus)
{
    for (const BusPlaceCase& c : busPlaceCases) {
        SCOPED_TRACE(c.name);
        if (c.rootOnly && ::geteuid() != 0)
            continue; // only root gives a file away
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(QRegularExpression(QStringLiteral("^[-0-9A-Za-z_/.]+$")).match(dir.path()).hasMatch());
        const QString folder = dir.filePath(QString::fromUtf8(c.folder));
        ASSERT_TRUE(QDir().mkpath(folder));
        SocketFile socket;
        ASSERT_TRUE(c.make(folder + QStringLiteral("/bus"), socket));

        const QByteArray address = sessionBusAddressFor(QFile::encodeName(folder));

        if (c.expectedFolder)
            EXPECT_EQ(address, "unix:path=" + QFile::encodeName(dir.path()) + '/' + c.expectedFolder + "/bus");
        else
            EXPECT_EQ(address, "disabled:");
    }
}

TEST(SessionBusAddress, NoRuntimeFolderMeansNoBus)
{
    EXPECT_EQ(sessionBusAddressFor(QByteArray()), "disabled:");
}

TEST(SessionBusAddress, SettlingKeepsAnAddressAlreadySet)
{
    const bool wasSet = qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS");
    const QByteArray before = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/somewhere/bus");

    settleSessionBusAddress();

    EXPECT_EQ(qgetenv("DBUS_SESSION_BUS_ADDRESS"), "unix:path=/somewhere/bus");
    if (wasSet)
        qputenv("DBUS_SESSION_BUS_ADDRESS", before);
    else
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
}

} // namespace

#include "TrayHost_test.moc"
