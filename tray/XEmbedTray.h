#pragma once

#include <QObject>

#include <functional>
#include <memory>

// The XEmbed tray of the X screen: the tray manager holds the screen's
// selection _NET_SYSTEM_TRAY_S<n> and announces itself to the root window
// with a MANAGER client message. Where the windows are not on X11 there is
// no such tray.

// Whether a tray manager holds the selection now.
bool xembedTrayPresent();

// Calls onAppeared (from the event loop, once) when a tray manager
// announces itself; stops watching when the result is destroyed. Null
// where the windows are not on X11.
std::unique_ptr<QObject> watchXEmbedTray(std::function<void()> onAppeared);
