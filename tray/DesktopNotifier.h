#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QSet>
#include <QString>

#include <optional>

// The program's one desktop notification, through the desktop's
// notification service (org.freedesktop.Notifications on the session bus).
// A newer notification replaces the one still shown, so a burst of mail is
// one notification, not a pile. With no bus or no service nothing is shown
// and nothing is reported: calls are asynchronous and their failures quiet.
class DesktopNotifier : public QObject {
    Q_OBJECT
public:
    // desktopId: the installed desktop entry's name without ".desktop"; it
    // names the icon and lets the desktop group the notification with the
    // program.
    DesktopNotifier(const QDBusConnection& bus, QString desktopId, QObject* parent = nullptr);

    void show(const QString& summary, const QString& body);
    // Takes the shown notification away (its news has been seen).
    void withdraw();

    // The id of the notification shown now (0: none known).
    uint shownId() const { return m_shownId; }

signals:
    // The user activated the notification (clicked it, or chose "Open").
    void activated();

private slots:
    void onActionInvoked(uint id, const QString& actionKey);
    void onNotificationClosed(uint id, uint reason);

private:
    struct Text {
        QString summary;
        QString body;
    };
    void send(const Text& text);

    QDBusConnection m_bus;
    QString m_desktopId;
    uint m_shownId = 0;
    QSet<uint> m_openIds;         // ours, not yet reported closed
    bool m_callPending = false;   // a Notify whose id is not known yet
    std::optional<Text> m_queued; // the newest text asked for meanwhile
    bool m_closeOnReply = false;  // withdrawn while its Notify was pending
};
