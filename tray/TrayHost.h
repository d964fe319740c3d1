#pragma once

// Whether the desktop's tray host takes icons over D-Bus as StatusNotifier
// items: Qt then shows the icon that way, and the host reports a left
// click as one activation, never as a double click. Otherwise icons are
// embedded in an XEmbed tray (or there is no tray at all).
bool statusNotifierHostRegistered();
