/*
 * Implements the X11 desktop calls on Qt's own xcb connection, reached through its X11 native
 * interface; each call gives false, null or nothing when that interface or its connection is
 * absent. Atoms are interned by name with a blocking round trip per call, and the tray selection's
 * name takes the screen number from $DISPLAY. The tray watch is a filter on Qt's native events
 * that queues its callback once. Launch activation writes _NET_STARTUP_ID on the window and asks
 * the root for _NET_ACTIVE_WINDOW; ending a launch sends the remove message as chained 20-byte
 * client messages.
 */
#include "tray/X11Desktop.h"

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QGuiApplication>
#include <QMetaObject>
#include <QWindow>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>

namespace {

// Null when there is no application yet or its platform is not X11; every entry point checks this
// before touching xcb.
QNativeInterface::QX11Application* x11()
{
    return qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
}

// Interns `name`, creating it if new since only_if_exists is 0, and waits for the reply;
// XCB_ATOM_NONE when the request fails. xcb allocates the reply with malloc, hence std::free.
xcb_atom_t atomNamed(xcb_connection_t* connection, const QByteArray& name)
{
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(name.size()), name.constData()), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

// The tray of the screen named by $DISPLAY, the screen Qt opened.
xcb_atom_t traySelection(xcb_connection_t* connection)
{
    char* host = nullptr;
    int display = 0;
    int screen = 0;
    // An unparsable $DISPLAY falls back to screen 0; ":0.1" gives screen 1 and so
    // _NET_SYSTEM_TRAY_S1.
    if (!xcb_parse_display(nullptr, &host, &display, &screen))
        screen = 0;
    // xcb_parse_display allocates the host name; host stays null if parsing failed, and freeing
    // null does nothing.
    std::free(host);
    return atomNamed(connection, "_NET_SYSTEM_TRAY_S" + QByteArray::number(screen));
}

// Qt's connection already listens to the root window's structure events,
// which carry the tray manager's announcement.
class ManagerWatch : public QObject, public QAbstractNativeEventFilter {
public:
    // Installs itself as a filter at once, so it must be built while the QGuiApplication exists.
    ManagerWatch(xcb_atom_t manager, xcb_atom_t selection, std::function<void()> onAppeared)
        : m_manager(manager)
        , m_selection(selection)
        , m_onAppeared(std::move(onAppeared))
    {
        qGuiApp->installNativeEventFilter(this);
    }
    // Removes the filter only while the application still exists.
    ~ManagerWatch() override
    {
        if (qGuiApp)
            qGuiApp->removeNativeEventFilter(this);
    }
    ManagerWatch(const ManagerWatch&) = delete;
    ManagerWatch& operator=(const ManagerWatch&) = delete;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        // After the first match every event passes straight through, so the callback is queued at
        // most once.
        if (m_seen || eventType != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        // The top bit marks an event sent by another client, as the tray manager's announcement
        // is; masking it keeps such events.
        if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
            return false;
        const auto* clientMessage = static_cast<const xcb_client_message_event_t*>(message);
        // A MANAGER message names the selection it acquired in its second 32-bit word; one for
        // another screen's selection is ignored.
        if (clientMessage->type != m_manager || clientMessage->format != 32
            || clientMessage->data.data32[1] != m_selection)
            return false;
        // Not from inside Qt's event dispatch: the icon made then needs the
        // tray that Qt is only now taking note of.
        m_seen = true;
        // Queued with this object as context, so the call is dropped if the watch is destroyed
        // before the loop runs it.
        QMetaObject::invokeMethod(this, m_onAppeared, Qt::QueuedConnection);
        // Never consumes the event; Qt handles it as well.
        return false;
    }

private:
    xcb_atom_t m_manager;
    xcb_atom_t m_selection;
    std::function<void()> m_onAppeared;
    // Set on the first match and never cleared.
    bool m_seen = false;
};

} // namespace

// True when some window owns the screen's tray selection at this moment; a failed query also gives
// false.
bool xembedTrayPresent()
{
    QNativeInterface::QX11Application* x = x11();
    if (!x || !x->connection())
        return false;
    const xcb_atom_t selection = traySelection(x->connection());
    if (selection == XCB_ATOM_NONE)
        return false;
    xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(
        x->connection(), xcb_get_selection_owner(x->connection(), selection), nullptr);
    const bool owned = reply && reply->owner != XCB_WINDOW_NONE;
    std::free(reply);
    return owned;
}

// The caller owns the watch, and destroying it removes the filter; null also when either atom
// cannot be interned.
std::unique_ptr<QObject> watchXEmbedTray(const std::function<void()>& onAppeared)
{
    QNativeInterface::QX11Application* x = x11();
    if (!x || !x->connection())
        return nullptr;
    const xcb_atom_t manager = atomNamed(x->connection(), "MANAGER");
    const xcb_atom_t selection = traySelection(x->connection());
    if (manager == XCB_ATOM_NONE || selection == XCB_ATOM_NONE)
        return nullptr;
    return std::make_unique<ManagerWatch>(manager, selection, onAppeared);
}

namespace {

// The launch's X server time: the digits after the last "_TIME" (0: none).
xcb_timestamp_t launchTime(const QByteArray& startupId)
{
    // Uses the last "_TIME", skipping its five characters: "abc_TIME123456" gives 123456. No
    // marker, non-digits after it, or a value past 32 bits give XCB_CURRENT_TIME.
    const qsizetype at = startupId.lastIndexOf("_TIME");
    if (at < 0)
        return XCB_CURRENT_TIME;
    bool ok = false;
    const qulonglong time = startupId.mid(at + 5).toULongLong(&ok);
    return ok && time <= 0xffffffffULL ? xcb_timestamp_t(time) : xcb_timestamp_t(XCB_CURRENT_TIME);
}

// The root window of `window`'s screen, asked of the server; XCB_WINDOW_NONE when the geometry
// request fails.
xcb_window_t rootOf(xcb_connection_t* connection, xcb_window_t window)
{
    xcb_get_geometry_reply_t* reply = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr);
    const xcb_window_t root = reply ? reply->root : xcb_window_t(XCB_WINDOW_NONE);
    std::free(reply);
    return root;
}

// A startup-notification value: quoted, with quotes and backslashes escaped.
QByteArray quoted(const QByteArray& value)
{
    // For example a"b becomes "a\"b", quotes included.
    QByteArray out = "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + '"';
}

} // namespace

// All three atoms and the root are found before anything is written, so any failure returns false
// with the window untouched.
bool activateAsLaunched(QWindow* window, const QByteArray& startupId)
{
    QNativeInterface::QX11Application* x = x11();
    if (!x || !x->connection() || !window)
        return false;
    xcb_connection_t* connection = x->connection();
    const auto id = xcb_window_t(window->winId());
    const xcb_atom_t startupIdAtom = atomNamed(connection, "_NET_STARTUP_ID");
    const xcb_atom_t utf8 = atomNamed(connection, "UTF8_STRING");
    const xcb_atom_t activeWindow = atomNamed(connection, "_NET_ACTIVE_WINDOW");
    const xcb_window_t root = rootOf(connection, id);
    if (startupIdAtom == XCB_ATOM_NONE || utf8 == XCB_ATOM_NONE || activeWindow == XCB_ATOM_NONE
        || root == XCB_WINDOW_NONE)
        return false;
    // Replaces _NET_STARTUP_ID with the id's bytes as UTF8_STRING, without a terminating NUL.
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, startupIdAtom, utf8, 8, uint32_t(startupId.size()),
                        startupId.constData());
    // Source 1: an application's request, timed by the user's click.
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = id;
    event.type = activeWindow;
    event.data.data32[0] = 1;
    // The click's time taken from the id, or XCB_CURRENT_TIME when it carries none.
    event.data.data32[1] = launchTime(startupId);
    // No window of ours is named as the one active now.
    event.data.data32[2] = XCB_WINDOW_NONE;
    // Sent to the root with the substructure masks, where the window manager listens; propagate is
    // 0.
    xcb_send_event(connection, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    // Flushed so the requests leave now rather than with Qt's next output.
    xcb_flush(connection);
    return true;
}

// Does nothing when X11, the window, its root or either atom is missing.
void endLaunch(QWindow* window, const QByteArray& startupId)
{
    QNativeInterface::QX11Application* x = x11();
    if (!x || !x->connection() || !window)
        return;
    xcb_connection_t* connection = x->connection();
    const auto id = xcb_window_t(window->winId());
    const xcb_window_t root = rootOf(connection, id);
    const xcb_atom_t begin = atomNamed(connection, "_NET_STARTUP_INFO_BEGIN");
    const xcb_atom_t more = atomNamed(connection, "_NET_STARTUP_INFO");
    if (root == XCB_WINDOW_NONE || begin == XCB_ATOM_NONE || more == XCB_ATOM_NONE)
        return;
    // The message, with its terminating NUL, in pieces of 20 bytes.
    QByteArray message = "remove: ID=" + quoted(startupId);
    message.append('\0');
    // For the id "x_TIME5" the message is remove: ID="x_TIME5", 20 bytes, plus the NUL makes 21:
    // one BEGIN event carrying 20 bytes, then one _NET_STARTUP_INFO event carrying the NUL.
    for (qsizetype at = 0; at < message.size(); at += 20) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 8;
        event.window = id;
        event.type = at == 0 ? begin : more;
        // The last piece may be short; the zeroed event leaves the rest of data8 as zeros.
        const QByteArray piece = message.mid(at, 20);
        std::copy(piece.begin(), piece.end(), event.data.data8);
        // Sent to the root with the property-change mask, where startup-notification listeners
        // select.
        xcb_send_event(connection, 0, root, XCB_EVENT_MASK_PROPERTY_CHANGE, reinterpret_cast<const char*>(&event));
    }
    xcb_flush(connection);
}
