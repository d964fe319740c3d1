#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

// The program's one desktop notification, through the desktop's
// notification service (org.freedesktop.Notifications on the session bus).
// A newer notification replaces the one still shown, so a burst of mail is
// one notification, not a pile. With no bus or no service nothing is shown
// and nothing is reported: calls are asynchronous and their failures quiet.
//
// Bodies are given as plain text. The service is asked once whether it reads
// markup in bodies ("body-markup"); where it does, or cannot say, the body
// goes escaped (bodyMarkup), so no text from the subnet can format, link or
// hide anything there.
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

    // A notification of its own, beside the one of show(): no action, not
    // replaced by mail. unanswered runs (from the event loop) when no
    // service shows it: no bus, no service, or a refusal.
    void tell(const QString& summary, const QString& body, const std::function<void()>& unanswered);

    // A question of its own, beside the one of show(), with its answers as
    // actions (key, caption) where the service shows actions; choosing one
    // says answered(question, key). A notification of the question already
    // shown is replaced. Where actions are not shown it is news only.
    void ask(const QString& question, const QString& summary, const QString& body,
             const QList<QPair<QString, QString>>& answers);
    // The question was answered elsewhere (or is moot): its notification goes.
    void withdrawQuestion(const QString& question);

    // The id of the notification shown now (0: none known).
    uint shownId() const { return m_shownId; }

    // Plain text as a notification body that a service reads as markup:
    // "&", "<" and ">" escaped; line breaks stay.
    static QString bodyMarkup(const QString& plain);

signals:
    // The user activated the notification (clicked it, or chose "Open").
    void activated();
    // The user chose an answer of ask()'s question in the notification.
    void answered(const QString& question, const QString& answer);

private slots:
    void onActionInvoked(uint id, const QString& actionKey);
    void onNotificationClosed(uint id, uint reason);

private:
    struct Text {
        QString summary;
        QString body;
    };
    void send(const Text& text);
    void notify(const Text& text);
    // Runs then once the service's capabilities are known (or cannot be).
    void withCapabilities(const std::function<void()>& then);
    QString bodyFor(const QString& plain) const;

    QDBusConnection m_bus;
    QString m_desktopId;
    uint m_shownId = 0;
    QSet<uint> m_openIds;               // ours, not yet reported closed
    bool m_callPending = false;         // a Notify whose id is not known yet
    std::optional<Text> m_queued;       // the newest text asked for meanwhile
    bool m_closeOnReply = false;        // withdrawn while its Notify was pending
    std::optional<bool> m_bodyMarkup;   // what the service said about markup
    QHash<uint, QString> m_questionIds; // notification id -> ask()'s question
    QSet<QString> m_withdrawnQuestions; // withdrawn while their Notify was pending
};
