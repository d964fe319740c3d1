#include "tray/TrayHost.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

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
