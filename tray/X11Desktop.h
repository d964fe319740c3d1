#pragma once

#include <QByteArray>
#include <QObject>

#include <functional>
#include <memory>

class QWindow;

// What an X11 desktop offers beyond Qt: the XEmbed tray and the startup
// notification of a launch. Where the windows are not on X11 there is
// neither, and these do nothing.

// The XEmbed tray of the X screen: the tray manager holds the screen's
// selection _NET_SYSTEM_TRAY_S<n> and announces itself to the root window
// with a MANAGER client message.

// Whether a tray manager holds the selection now.
bool xembedTrayPresent();

// Calls onAppeared (from the event loop, once) when a tray manager
// announces itself; stops watching when the result is destroyed. Null
// where the windows are not on X11.
std::unique_ptr<QObject> watchXEmbedTray(const std::function<void()>& onAppeared);

// Startup notification: a launcher gives the program it starts an id
// (DESKTOP_STARTUP_ID) that ends in "_TIME" and the X server time of the
// user's click; a window shown under that id and activated with that time
// passes the window manager's focus-stealing prevention, and removing the
// id ends the launcher's busy feedback.

// Puts `window` (a shown top-level) under the launch `startupId`: names the
// id on the window and asks the window manager to activate it as of the
// launch. Returns false where the windows are not on X11.
bool activateAsLaunched(QWindow* window, const QByteArray& startupId);

// Tells the desktop that the launch `startupId` is complete.
void endLaunch(QWindow* window, const QByteArray& startupId);
