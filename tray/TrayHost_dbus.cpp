#include "tray/TrayHost.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QVariant>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const char kBusVariable[] = "DBUS_SESSION_BUS_ADDRESS";

// A D-Bus address value: bytes outside [-0-9A-Za-z_/.\*] are %-escaped.
QByteArray addressValue(const QByteArray& raw)
{
    return raw.toPercentEncoding("/\\*", "~");
}

} // namespace

bool statusNotifierHostRegistered()
{
    // The question Qt asks when it picks the kind of tray icon. With no bus
    // address there is no host to ask, and connecting would make Qt start
    // a bus of its own.
    if (qEnvironmentVariableIsEmpty(kBusVariable))
        return false;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(kWatcherService))
        return false;
    QDBusInterface watcher(kWatcherService, QStringLiteral("/StatusNotifierWatcher"), kWatcherService, bus);
    return watcher.property("IsStatusNotifierHostRegistered").toBool();
}

QByteArray sessionBusAddressFor(const QByteArray& runtimeFolder)
{
    // The place a per-user bus listens on; a link there, or a socket of
    // someone else, is not our bus.
    if (!runtimeFolder.isEmpty()) {
        const QByteArray path = runtimeFolder + "/bus";
        struct stat info { };
        if (::lstat(path.constData(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == ::getuid())
            return "unix:path=" + addressValue(path);
    }
    // Not a transport any D-Bus library knows: connecting fails at once,
    // quietly, and nothing is started.
    return "disabled:";
}

void settleSessionBusAddress()
{
    if (qEnvironmentVariableIsEmpty(kBusVariable))
        qputenv(kBusVariable, sessionBusAddressFor(qgetenv("XDG_RUNTIME_DIR")));
}
