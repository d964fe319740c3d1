/*
 * Finds and watches the screen's XEmbed tray over Qt's own xcb connection, giving false or null
 * where the application, its X11 interface or the connection is missing. The selection's name
 * takes the screen number from $DISPLAY and is interned with a blocking round trip; the tray is
 * present when that selection has an owner. The watch is a native event filter that queues its
 * callback once, on the first MANAGER message naming that selection.
 */
#include "tray/XEmbedTray.h"

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QGuiApplication>
#include <QMetaObject>

#include <xcb/xcb.h>

#include <cstdlib>

namespace {

QNativeInterface::QX11Application* x11()
{
    return qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
}

xcb_atom_t atomNamed(xcb_connection_t* connection, const QByteArray& name)
{
    // Interns the name, creating it if new; XCB_ATOM_NONE if the request fails. xcb's reply is
    // released with free.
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
    // An unparsable $DISPLAY falls back to screen 0; ":0.1" gives _NET_SYSTEM_TRAY_S1.
    if (!xcb_parse_display(nullptr, &host, &display, &screen))
        screen = 0;
    std::free(host);
    return atomNamed(connection, "_NET_SYSTEM_TRAY_S" + QByteArray::number(screen));
}

// Qt's connection already listens to the root window's structure events,
// which carry the tray manager's announcement.
class ManagerWatch : public QObject, public QAbstractNativeEventFilter {
public:
    ManagerWatch(xcb_atom_t manager, xcb_atom_t selection, std::function<void()> onAppeared)
        : m_manager(manager)
        , m_selection(selection)
        , m_onAppeared(std::move(onAppeared))
    {
        qGuiApp->installNativeEventFilter(this);
    }
    ~ManagerWatch() override
    {
        if (qGuiApp)
            qGuiApp->removeNativeEventFilter(this);
    }
    ManagerWatch(const ManagerWatch&) = delete;
    ManagerWatch& operator=(const ManagerWatch&) = delete;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        if (m_seen || eventType != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        // Masking the top bit keeps events sent by other clients, as the announcement is.
        if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
            return false;
        const auto* clientMessage = static_cast<const xcb_client_message_event_t*>(message);
        // The selection acquired is the message's second 32-bit word.
        if (clientMessage->type != m_manager || clientMessage->format != 32
            || clientMessage->data.data32[1] != m_selection)
            return false;
        // Not from inside Qt's event dispatch: the icon made then needs the
        // tray that Qt is only now taking note of.
        m_seen = true;
        // Queued with the watch as context, so it is dropped if the watch is destroyed first.
        QMetaObject::invokeMethod(this, m_onAppeared, Qt::QueuedConnection);
        // Never consumes the event.
        return false;
    }

private:
    xcb_atom_t m_manager;
    xcb_atom_t m_selection;
    std::function<void()> m_onAppeared;
    bool m_seen = false;
};

} // namespace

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

// The callback is moved into the watch, which the caller owns; null also when either atom cannot
// be interned.
std::unique_ptr<QObject> watchXEmbedTray(std::function<void()> onAppeared)
{
    QNativeInterface::QX11Application* x = x11();
    if (!x || !x->connection())
        return nullptr;
    const xcb_atom_t manager = atomNamed(x->connection(), "MANAGER");
    const xcb_atom_t selection = traySelection(x->connection());
    if (manager == XCB_ATOM_NONE || selection == XCB_ATOM_NONE)
        return nullptr;
    return std::make_unique<ManagerWatch>(manager, selection, std::move(onAppeared));
}
