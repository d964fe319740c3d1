/*
 * Wraps the notification service's Notify and CloseNotification calls behind three kinds of
 * notice, each sent asynchronously once withCapabilities has settled whether bodies are escaped.
 * show goes through send and notify; while a Notify is outstanding (m_callPending) only the newest
 * text is kept in m_queued, and a withdraw sets m_closeOnReply instead. The reply's id becomes
 * m_shownId, which the next Notify passes as its replaces id. ask records each reply id in
 * m_questionIds so onActionInvoked can turn ActionInvoked back into the question, while tell keeps
 * no id at all; NotificationClosed clears an id from every record.
 */
#include "tray/DesktopNotifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kDefaultAction = QStringLiteral("default");

} // namespace

DesktopNotifier::DesktopNotifier(const QDBusConnection& bus, QString desktopId, QObject* parent)
    : QObject(parent)
    , m_bus(bus)
    , m_desktopId(std::move(desktopId))
{
    // Without a connection no signals are subscribed, and show and ask later return at once while
    // tell reports unanswered.
    if (!m_bus.isConnected())
        return;
    // These are the service's broadcast signals, so ids of other programs' notifications arrive
    // too; the handlers act only on ids recorded in m_questionIds or m_openIds.
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                  SLOT(onActionInvoked(uint, QString)));
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                  SLOT(onNotificationClosed(uint, uint)));
}

void DesktopNotifier::show(const QString& summary, const QString& body)
{
    if (!m_bus.isConnected())
        return;
    // A new show cancels a withdraw still waiting for the pending reply, so the reply sends this
    // text instead of closing.
    m_closeOnReply = false;
    if (m_callPending) {
        // Its id is needed to replace it; the newest text follows the reply.
        m_queued = Text{summary, body};
        return;
    }
    send(Text{summary, body});
}

// Each character is handled once, so escaping order does not matter: "a<b & c" becomes "a&lt;b
// &amp; c"; quotes and line breaks pass unchanged.
QString DesktopNotifier::bodyMarkup(const QString& plain)
{
    QString escaped;
    escaped.reserve(plain.size());
    for (const QChar c : plain) {
        if (c == QLatin1Char('&'))
            escaped += QStringLiteral("&amp;");
        else if (c == QLatin1Char('<'))
            escaped += QStringLiteral("&lt;");
        else if (c == QLatin1Char('>'))
            escaped += QStringLiteral("&gt;");
        else
            escaped += c;
    }
    return escaped;
}

QString DesktopNotifier::bodyFor(const QString& plain) const
{
    // A service that does not say escapes too: "&amp;" shown is harmless,
    // a tag read is not.
    return m_bodyMarkup.value_or(true) ? bodyMarkup(plain) : plain;
}

// Once m_bodyMarkup holds an answer, then runs synchronously; until then every call sends its own
// GetCapabilities and runs then later from the event loop, so callers must not rely on either
// timing.
void DesktopNotifier::withCapabilities(const std::function<void()>& then)
{
    if (m_bodyMarkup) {
        then();
        return;
    }
    const QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                             QStringLiteral("GetCapabilities"));
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    // then is captured by copy because the caller's reference is gone by the time the reply
    // arrives.
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, then](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        const QDBusPendingReply<QStringList> reply = *finished;
        // Asked again next time when there was no answer: a service may start later.
        if (!reply.isError())
            m_bodyMarkup = reply.value().contains(QStringLiteral("body-markup"));
        // then runs after a failed query as well, and bodyFor then falls back to escaping.
        then();
    });
}

void DesktopNotifier::send(const Text& text)
{
    // Set before the capability query so that show calls arriving during that round trip queue
    // instead of starting a second Notify with a stale m_shownId.
    m_callPending = true;
    withCapabilities([this, text] { notify(text); });
}

void DesktopNotifier::notify(const Text& text)
{
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), m_desktopId);
    hints.insert(QStringLiteral("category"), QStringLiteral("im.received"));
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(1));
    // Notify takes app name, replaces id, icon, summary, body, actions, hints and timeout;
    // replaces id 0 asks for a new notification, -1 leaves expiry to the service, and the
    // "default" action is the one a click on the notification itself invokes.
    call << QStringLiteral("Kestro") << m_shownId << m_desktopId << text.summary << bodyFor(text.body)
         << QStringList{kDefaultAction, QStringLiteral("Open")} << hints << -1;
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        // Cleared before the branches below so that send can set it again for the queued text and
        // withdraw can close directly.
        m_callPending = false;
        const QDBusPendingReply<uint> reply = *finished;
        if (reply.isError()) {
            // No service, or it refused: quietly nothing shown.
            m_queued.reset();
            return;
        }
        m_shownId = reply.value();
        // The id stays in m_openIds until NotificationClosed, so a click on it emits activated
        // even after m_shownId moved on.
        m_openIds.insert(m_shownId);
        // At most one branch has work: withdraw resets m_queued when it sets m_closeOnReply, and
        // show clears m_closeOnReply when it queues.
        if (m_closeOnReply) {
            m_closeOnReply = false;
            withdraw();
        } else if (m_queued) {
            // Copied before reset; send sets m_callPending again, so further shows queue behind
            // this one.
            const Text next = *m_queued;
            m_queued.reset();
            send(next);
        }
    });
}

// Replaces id 0 and no actions: each call is a separate notification whose id is not kept, so
// onActionInvoked ignores it.
void DesktopNotifier::tell(const QString& summary, const QString& body, const std::function<void()>& unanswered)
{
    if (!m_bus.isConnected()) {
        if (unanswered)
            QMetaObject::invokeMethod(this, unanswered, Qt::QueuedConnection);
        return;
    }
    withCapabilities([this, summary, body, unanswered] {
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
        QVariantMap hints;
        hints.insert(QStringLiteral("desktop-entry"), m_desktopId);
        call << QStringLiteral("Kestro") << uint(0) << m_desktopId << summary << bodyFor(body) << QStringList() << hints
             << -1;
        auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [unanswered](QDBusPendingCallWatcher* finished) {
            finished->deleteLater();
            if (finished->isError() && unanswered)
                unanswered();
        });
    });
}

// The question's recorded id (0 when none) makes a repeated ask replace its notification; timeout
// 0 asks the service never to expire it.
void DesktopNotifier::ask(const QString& question, const QString& summary, const QString& body,
                          const QList<QPair<QString, QString>>& answers)
{
    if (!m_bus.isConnected())
        return;
    // A fresh ask cancels a withdrawQuestion that was waiting for an earlier Notify's reply.
    m_withdrawnQuestions.remove(question);
    withCapabilities([this, question, summary, body, answers] {
        QStringList actions;
        // Flattened into key, caption pairs: {("yes","Accept"),("no","Decline")} becomes [yes,
        // Accept, no, Decline].
        for (const auto& [key, caption] : answers)
            actions << key << caption;
        QVariantMap hints;
        hints.insert(QStringLiteral("desktop-entry"), m_desktopId);
        hints.insert(QStringLiteral("category"), QStringLiteral("transfer"));
        // Stays until answered where the service keeps notifications.
        hints.insert(QStringLiteral("resident"), true);
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
        call << QStringLiteral("Kestro") << m_questionIds.key(question, 0) << m_desktopId << summary << bodyFor(body)
             << actions << hints << 0;
        auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, question](QDBusPendingCallWatcher* finished) {
            finished->deleteLater();
            const QDBusPendingReply<uint> reply = *finished;
            if (reply.isError())
                return;
            const uint id = reply.value();
            // True only if the question was withdrawn while this Notify was in flight; it is
            // closed by the returned id instead of being recorded.
            if (m_withdrawnQuestions.remove(question)) {
                QDBusMessage close = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                                    QStringLiteral("CloseNotification"));
                close << id;
                m_bus.asyncCall(close);
                return;
            }
            m_questionIds.insert(id, question);
        });
    });
}

void DesktopNotifier::withdrawQuestion(const QString& question)
{
    // 0 means no reply is recorded for this question yet, because its Notify is still pending or
    // it was never asked.
    const uint id = m_questionIds.key(question, 0);
    if (id == 0) {
        m_withdrawnQuestions.insert(question); // its Notify may still be on the way
        return;
    }
    // Removed before closing so a late ActionInvoked for this id is not reported as an answer.
    m_questionIds.remove(id);
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                       QStringLiteral("CloseNotification"));
    call << id;
    m_bus.asyncCall(call);
}

void DesktopNotifier::withdraw()
{
    // Dropped so a pending reply does not send it after all.
    m_queued.reset();
    if (m_callPending) {
        // No id is known yet; the Notify reply closes the notification instead.
        m_closeOnReply = true;
        return;
    }
    if (m_shownId == 0 || !m_bus.isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                       QStringLiteral("CloseNotification"));
    call << m_shownId;
    m_bus.asyncCall(call);
    // Zeroed so the next show makes a new notification; m_openIds keeps the id until the service
    // reports it closed.
    m_shownId = 0;
}

void DesktopNotifier::onActionInvoked(uint id, const QString& actionKey)
{
    // Questions come first and take any action key; take removes the entry so a repeated
    // invocation answers only once.
    if (m_questionIds.contains(id)) {
        const QString question = m_questionIds.take(id);
        emit answered(question, actionKey);
        return;
    }
    if (!m_openIds.contains(id) || actionKey != kDefaultAction)
        return;
    emit activated();
}

// The reason is not used; zeroing m_shownId here makes the next show create a new notification
// rather than replace a closed one.
void DesktopNotifier::onNotificationClosed(uint id, uint)
{
    m_questionIds.remove(id);
    m_openIds.remove(id);
    if (id == m_shownId)
        m_shownId = 0;
}
