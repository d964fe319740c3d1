#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>

namespace testsupport {

// A session bus of the test's own: a dbus-daemon on a socket in a
// temporary folder, stopped when this goes. connect() gives a new
// connection to it, as a separate program would have.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool isRunning() const { return m_pid > 0; }
    QString address() const { return m_address; }
    QDBusConnection connect(const QString& name);

private:
    QTemporaryDir m_dir;
    QString m_address;
    qint64 m_pid = 0;
    QStringList m_connections;
};

// A desktop notification service as the desktops offer it, which records
// every call and can send the signals a user's click makes.
class FakeNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Notification {
        QString appName;
        uint replacesId = 0;
        QString appIcon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int expireTimeout = 0;
        uint id = 0; // the id answered
    };

    // Takes the service name on bus and serves it.
    bool serve(QDBusConnection bus);

    QList<Notification> notifications;
    QList<uint> closed;
    // What GetCapabilities answers; "body-markup" says bodies are markup.
    QStringList capabilities{QStringLiteral("actions"), QStringLiteral("body")};

    // What the desktop sends when the user clicks notification id.
    void invokeAction(uint id, const QString& actionKey);

public slots:
    uint Notify(const QString& appName, uint replacesId, const QString& appIcon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int expireTimeout);
    void CloseNotification(uint id);
    QStringList GetCapabilities();

private:
    QDBusConnection m_bus{QString()};
    uint m_lastId = 0;
};

} // namespace testsupport
