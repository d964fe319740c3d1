#pragma once

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class QSystemTrayIcon;
class QWidget;
class TrayHosts;

using TnotifyEvent = std::function<void(QObject* sender)>;

// One notification-area icon with a tip, pointer events, a popup menu, and
// hiding and restoring the owning window. Events pass a null sender.
//
// Where the desktop has no notification area, ToTray minimises the window
// instead of hiding it, so the program stays reachable from the taskbar;
// `hidden` follows ToTray and Restore in both cases (a window the user
// un-minimises by hand stays `hidden` until the next Restore, which only
// shows it again), and availability is checked at every ToTray, so a tray
// that appears later is used.
//
// The icon is made once a tray host is there (see TrayHosts); until then
// AddIcon is remembered, and when the first host appears the icon is shown
// and a program that went to the tray meanwhile is hidden there.
class Tnotify : public QObject {
    Q_OBJECT
public:
    explicit Tnotify(QObject* owner);
    // With the desktop's tray hosts given (tests give stand-ins).
    Tnotify(QObject* owner, std::unique_ptr<TrayHosts> hosts);
    ~Tnotify() override;

    // Published properties, in order.
    QString Hint;
    QIcon Icon;
    QPointer<QMenu> Popupmenu; // not owned; a destroyed menu is never opened
    TnotifyEvent OnIconClick;
    TnotifyEvent OnIconMouseMove;
    TnotifyEvent OnIconRightClick;
    TnotifyEvent OnIconDblClick;
    TnotifyEvent OnIconRightDoubleClick;
    bool RestoreOnDBL = false;

    // Shows the icon with the current Hint, Icon (at every size a tray may
    // draw, see TrayIconSizes.h) and Popupmenu; an add while the icon is
    // shown changes nothing but the menu it offers.
    void AddIcon();
    void DeleteIcon();
    // Passes the current Hint to the icon, shown or not: the tip can tell
    // news (a count of new mail) without the icon going away and back.
    void ModifyHint();
    // Marks the icon while there is unread news (mail), and takes the mark
    // away again; the picture is Icon's either way.
    void SetUnread(bool unread);
    bool unread() const { return m_unread; }
    void ToTray();
    void Restore();

    // The pointer dispatch: 0x200 move, 0x202 left up, 0x203 left double,
    // 0x204 right down, 0x205 right up; anything else does nothing.
    void WndProc(int pointerCode);

    // The first 62 characters of Hint.
    QString tipText() const;

    bool hidden = false;

    // Whether the last ToTray hid the window in a notification area (rather
    // than minimising it for want of one).
    bool wentToTray() const { return m_wentToTray; }

    // The icon itself; the tray's activations arrive through it. Null
    // until a tray host is there.
    QSystemTrayIcon* trayIcon() const;

    // Whether the icon lives on a StatusNotifier host (over D-Bus), whose
    // single activation restores like an XEmbed tray's double click.
    bool onStatusNotifierHost() const { return m_statusNotifierHost; }

protected:
    // Seams for tests: whether the desktop has a notification area now, and
    // opening the menu (which really pops it up).
    virtual bool trayAvailable() const;
    virtual void openMenu(QMenu* menu, const QPoint& globalPos);
    void setStatusNotifierHost(bool onHost) { m_statusNotifierHost = onHost; }

private:
    void makeIcon();
    QIcon shownIcon() const;
    void hostAppeared();

    QPointer<QWidget> m_form; // the owning window; null when the owner is no window
    std::unique_ptr<TrayHosts> m_hosts;
    std::unique_ptr<QSystemTrayIcon> m_trayIcon;
    bool m_statusNotifierHost = false;
    bool m_iconWanted = false; // AddIcon since the last DeleteIcon
    bool m_unread = false;
    bool m_wentToTray = false;
};
