/*
 * Starts a session dbus-daemon on a socket inside a temporary folder, letting it fork into the
 * background, and reads its address and pid back from what it prints. The destructor disconnects
 * every name handed to connect() and then sends the daemon SIGTERM. FakeNotificationServer exports
 * its slots at the notifications object path and claims the service name on the connection given
 * to serve(). That same connection later carries the NotificationClosed and ActionInvoked signals,
 * so serve() has to come before CloseNotification or invokeAction.
 */
#include "tests/support/PrivateBus.h"

#include <QProcess>

#include <csignal>
#include <utility>

namespace testsupport {

PrivateBus::PrivateBus()
{
    // Each early return leaves m_pid at 0, so isRunning() stays false and the destructor signals
    // nothing.
    if (!m_dir.isValid())
        return;
    QProcess daemon;
    daemon.start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--session"), QStringLiteral("--address=unix:path=") + m_dir.filePath("bus"),
                  QStringLiteral("--fork"), QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1"),
                  QStringLiteral("--print-pid=1")});
    // With --fork the started process exits once the daemon runs in the background; no exit within
    // ten seconds, or a nonzero code, means no bus.
    if (!daemon.waitForFinished(10000) || daemon.exitCode() != 0)
        return;
    // Both --print-address=1 and --print-pid=1 write to standard output, the address line first
    // and the pid line second.
    const QList<QByteArray> lines = daemon.readAllStandardOutput().trimmed().split('\n');
    if (lines.size() < 2)
        return;
    m_address = QString::fromUtf8(lines.at(0).trimmed());
    // An unreadable pid line gives 0, which keeps isRunning() false.
    m_pid = lines.at(1).trimmed().toLongLong();
}

PrivateBus::~PrivateBus()
{
    for (const QString& name : m_connections)
        QDBusConnection::disconnectFromBus(name);
    if (m_pid > 0)
        ::kill(static_cast<pid_t>(m_pid), SIGTERM);
}

QDBusConnection PrivateBus::connect(const QString& name)
{
    // The name is kept before connecting, so the destructor disconnects it even if this connection
    // failed.
    m_connections.append(name);
    return QDBusConnection::connectToBus(m_address, name);
}

bool FakeNotificationServer::serve(QDBusConnection bus)
{
    m_bus = std::move(bus);
    // The service name is claimed only after the object is registered; if registration fails, the
    // && skips the claim.
    return m_bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this, QDBusConnection::ExportAllSlots)
        && m_bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
}

uint FakeNotificationServer::Notify(const QString& appName, uint replacesId, const QString& appIcon,
                                    const QString& summary, const QString& body, const QStringList& actions,
                                    const QVariantMap& hints, int expireTimeout)
{
    // A nonzero replacesId is answered with itself and leaves m_lastId alone; otherwise fresh ids
    // run 1, 2, 3.
    const uint id = replacesId != 0 ? replacesId : ++m_lastId;
    notifications.append({appName, replacesId, appIcon, summary, body, actions, hints, expireTimeout, id});
    return id;
}

void FakeNotificationServer::CloseNotification(uint id)
{
    closed.append(id);
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                     QStringLiteral("org.freedesktop.Notifications"),
                                                     QStringLiteral("NotificationClosed"));
    signal << id << 3u;
    m_bus.send(signal);
}

QStringList FakeNotificationServer::GetCapabilities()
{
    return capabilities;
}

void FakeNotificationServer::invokeAction(uint id, const QString& actionKey)
{
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                     QStringLiteral("org.freedesktop.Notifications"),
                                                     QStringLiteral("ActionInvoked"));
    // Nothing checks that id was ever handed out by Notify.
    signal << id << actionKey;
    m_bus.send(signal);
}

} // namespace testsupport
