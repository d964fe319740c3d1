#include "tray/Tnotify.h"

#include "core/Notices.h"
#include "tray/TrayHost.h"
#include "tray/TrayIconSizes.h"

#include <QCursor>
#include <QSystemTrayIcon>
#include <QWidget>

namespace {

constexpr int tipLength = 62;

// Qt reports what the tray host saw; the dispatch table speaks pointer codes.
// A StatusNotifier host sends one activation for the click that opens the
// program and never a double click, so there the activation is what the
// double click is on an XEmbed tray.
int pointerCodeFor(QSystemTrayIcon::ActivationReason reason, bool statusNotifierHost)
{
    switch (reason) {
    case QSystemTrayIcon::Trigger: return statusNotifierHost ? 0x203 : 0x202;
    case QSystemTrayIcon::DoubleClick: return 0x203;
    case QSystemTrayIcon::Context: return 0x204;
    default: return 0;
    }
}

void raiseEvent(const TnotifyEvent& event)
{
    if (event)
        event(nullptr);
}

bool onScreen(const QMenu* menu)
{
    return menu && menu->isVisible();
}

} // namespace

Tnotify::Tnotify(QObject* owner)
    : Tnotify(owner, std::make_unique<TrayHosts>())
{ }

Tnotify::Tnotify(QObject* owner, std::unique_ptr<TrayHosts> hosts)
    : QObject(owner)
    , m_hosts(std::move(hosts))
{
    auto* widget = qobject_cast<QWidget*>(owner);
    if (widget && widget->isWindow())
        m_form = widget;
    else
        showMessage(QStringLiteral("Creation error, place this on TFORM"));

    // Qt picks the kind of icon once, when the first one is made: with no
    // host yet, wait for one rather than make an icon no host will see.
    connect(m_hosts.get(), &TrayHosts::hostAppeared, this, &Tnotify::hostAppeared);
    if (m_hosts->statusNotifierHost() || m_hosts->xembedTray() || !m_hosts->hostCanAppear())
        makeIcon();
    else
        m_hosts->watch();
}

void Tnotify::makeIcon()
{
    m_statusNotifierHost = m_hosts->statusNotifierHost();
    if (m_statusNotifierHost)
        m_hosts->keepItemRegistered();
    m_trayIcon = std::make_unique<QSystemTrayIcon>();
    connect(m_trayIcon.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (const int code = pointerCodeFor(reason, m_statusNotifierHost))
            WndProc(code);
    });
}

void Tnotify::hostAppeared()
{
    if (!m_trayIcon) {
        makeIcon();
        if (m_iconWanted)
            AddIcon();
    }
    // The program that was put away while there was no tray goes there now.
    if (hidden && m_form && trayAvailable())
        m_form->hide();
}

Tnotify::~Tnotify()
{
    DeleteIcon();
}

QSystemTrayIcon* Tnotify::trayIcon() const
{
    return m_trayIcon.get();
}

QString Tnotify::tipText() const
{
    // Count characters, not UTF-16 units, so a pair is never split.
    qsizetype end = 0;
    for (int count = 0; count < tipLength && end < Hint.size(); ++count) {
        const bool pair = Hint.at(end).isHighSurrogate() && end + 1 < Hint.size() && Hint.at(end + 1).isLowSurrogate();
        end += pair ? 2 : 1;
    }
    return Hint.left(end);
}

void Tnotify::AddIcon()
{
    m_iconWanted = true;
    if (!m_trayIcon)
        return; // made when a host appears
    // The menu goes to Qt too: a StatusNotifier host only offers a menu that
    // Qt exports, and the XEmbed tray pops it itself (see WndProc).
    if (m_trayIcon->contextMenu() != Popupmenu.data())
        m_trayIcon->setContextMenu(Popupmenu.data());
    if (m_trayIcon->isVisible())
        return;
    m_trayIcon->setToolTip(tipText());
    m_trayIcon->setIcon(shownIcon());
    m_trayIcon->show();
}

void Tnotify::DeleteIcon()
{
    m_iconWanted = false;
    if (m_trayIcon)
        m_trayIcon->hide();
}

void Tnotify::ModifyHint()
{
    if (m_trayIcon)
        m_trayIcon->setToolTip(tipText());
}

QIcon Tnotify::shownIcon() const
{
    const QIcon sized = atTraySizes(Icon);
    return m_unread && !sized.isNull() ? withUnreadMark(sized) : sized;
}

void Tnotify::SetUnread(bool unread)
{
    if (unread == m_unread)
        return;
    m_unread = unread;
    if (m_trayIcon && m_trayIcon->isVisible())
        m_trayIcon->setIcon(shownIcon());
}

void Tnotify::ToTray()
{
    AddIcon();
    if (m_form) {
        // Hiding the window also drops its taskbar entry; with no tray to
        // come back from, the taskbar is the only way back, so minimise.
        m_wentToTray = trayAvailable();
        if (m_wentToTray) {
            m_form->hide();
        } else {
            m_form->showMinimized();
            m_hosts->watch(); // and into the tray once there is one
        }
    }
    hidden = true;
}

void Tnotify::Restore()
{
    if (!hidden)
        return;
    if (m_form) {
        // A window minimised for want of a tray (or by the user before it
        // went to the tray) comes back in its normal state.
        if (m_form->isMinimized())
            m_form->setWindowState(m_form->windowState() & ~Qt::WindowMinimized);
        m_form->show();
        m_form->raise();
        m_form->activateWindow();
    }
    hidden = false;
}

void Tnotify::WndProc(int pointerCode)
{
    switch (pointerCode) {
    case 0x200: raiseEvent(OnIconMouseMove); break;
    case 0x202: raiseEvent(OnIconClick); break;
    case 0x203:
        if (RestoreOnDBL)
            Restore();
        raiseEvent(OnIconDblClick);
        break;
    case 0x204:
        raiseEvent(OnIconRightClick);
        // One menu, never two: Qt's XEmbed tray pops the context menu on the
        // press before it reports Context, and a StatusNotifier host shows
        // the exported menu itself; only a host that merely asks for a menu
        // leaves it to us. So open it unless it is already on screen.
        if (Popupmenu && !onScreen(Popupmenu) && !(m_trayIcon && onScreen(m_trayIcon->contextMenu())))
            openMenu(Popupmenu, QCursor::pos());
        break;
    case 0x205: raiseEvent(OnIconRightDoubleClick); break;
    default: break;
    }
}

bool Tnotify::trayAvailable() const
{
    // Asked only once the icon is made: asking Qt makes it pick the kind.
    return m_trayIcon && QSystemTrayIcon::isSystemTrayAvailable();
}

void Tnotify::openMenu(QMenu* menu, const QPoint& globalPos)
{
    // Not exec(): a nested event loop here would let socket events re-enter.
    menu->popup(globalPos);
}
