#pragma once

#include <QByteArray>

// Whether the desktop's tray host takes icons over D-Bus as StatusNotifier
// items: Qt then shows the icon that way, and the host reports a left
// click as one activation, never as a double click. Otherwise icons are
// embedded in an XEmbed tray (or there is no tray at all).
bool statusNotifierHostRegistered();

// The session bus address to use when none is set: the user's bus at
// runtimeFolder/bus when that is a socket of the user's own, else an
// address that no D-Bus library connects to. Empty where the desktop has
// no session bus to speak of.
QByteArray sessionBusAddressFor(const QByteArray& runtimeFolder);

// Run before anything connects to the session bus. With no address set,
// libdbus starts a bus daemon of its own ("autolaunch"), which then starts
// services by activation, all of them outliving the program; instead the
// program goes without the bus. A set address is left as it is.
void settleSessionBusAddress();
