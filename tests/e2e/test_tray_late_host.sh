#!/usr/bin/env bash
# A tray host that starts after Kestro, as a panel does at login when
# Kestro starts from the autostart entry. On a session bus with no
# StatusNotifier host, tray-only mode leaves the main window reachable
# (minimised; with no window manager it stays on screen) and shows no
# icon. A watcher and host started 5 s later get the icon, and the window
# goes to the tray; the host's click brings it back. The panel stopped and
# started again while Kestro runs gets the icon again. With the same bus
# but an XEmbed tray (trayer) as the late host, the icon lands there and
# the window goes to the tray too.
#
# Environment: KESTRO_BUILD (build folder holding kestro), KESTRO_E2E_OUT
# (screenshots and logs), KESTRO_E2E_LIB (the shared helpers).

if [ ! -x "${KESTRO_BUILD:-}/kestro" ]; then
    echo "SKIP: no kestro program at ${KESTRO_BUILD:-<KESTRO_BUILD unset>}/kestro"
    exit 77 # CTest: skipped
fi
lib="${KESTRO_E2E_LIB:-$(cd "$(dirname "$0")" && pwd)/lib}"
# shellcheck source=lib/subnet.sh
source "$lib/subnet.sh"
# shellcheck source=lib/desktop.sh
source "$lib/desktop.sh"
desktop_need Xvfb xdotool xwininfo xprop dbus-daemon gdbus status-notifier-watcher gtk-sni-tray-standalone trayer

subnet_up 1
xvfb_up
session_bus_up

map_state() { [ -n "$1" ] && xwininfo -id "$1" 2>/dev/null | awk '/Map State:/ { print $3 }'; }
# What the program asked of a window manager: Normal or Iconic.
wm_state() { xprop -id "$1" WM_HINTS 2>/dev/null | sed -n 's/.*Initial state is \([A-Za-z]*\) State.*/\1/p'; }
# The main window: the largest ordinary window of PID titled "Kestro".
main_window() {
    local w best='' area=0 size
    for w in $(timeout 5 xdotool search --pid "$PID" --name '^Kestro$' 2>/dev/null); do
        xwininfo -all -id "$w" 2>/dev/null | grep -q 'Override Redirect State: yes' && continue
        size=$(xwininfo -id "$w" 2>/dev/null | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w * h }')
        ((size > area)) && area=$size best=$w
    done
    [ -n "$best" ] && echo "$best"
}
registered_items() {
    bus_call --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
        --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems
}
bus_pid() { bus_call --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID "$1" 2>/dev/null | grep -oP 'uint32 \K\d+'; }
# ITEM: kestro's item at the watcher (listed by bus name, with or without a path).
ITEM=
_item() {
    local name
    ITEM=
    for name in $(registered_items 2>/dev/null | grep -oP "'\K[^'/]+"); do
        [ "$(bus_pid "$name")" = "$PID" ] && ITEM=$name && return 0
    done
    return 1
}
shown() { [ "$(map_state "$MAIN")" = IsViewable ]; }
in_tray() { [ "$(map_state "$MAIN")" = IsUnMapped ]; }

# The panel: watcher and host, each stoppable.
WATCHER_PID='' HOST_PID=''
panel_up() {
    status-notifier-watcher >>"$E2E_WORK/sni-watcher.log" 2>&1 &
    WATCHER_PID=$!
    E2E_PIDS+=("$WATCHER_PID")
    wait_until 10 _name_owned org.kde.StatusNotifierWatcher || e2e_fail "the StatusNotifier watcher did not start"
    gtk-sni-tray-standalone >>"$E2E_WORK/sni-tray.log" 2>&1 &
    HOST_PID=$!
    E2E_PIDS+=("$HOST_PID")
    wait_until 15 _host_registered || e2e_fail "no StatusNotifier host registered: $(tail -n3 "$E2E_WORK/sni-tray.log")"
}
panel_down() {
    kill -TERM "$HOST_PID" "$WATCHER_PID" 2>/dev/null
    wait_until 5 _gone "$HOST_PID" && wait_until 5 _gone "$WATCHER_PID" || e2e_fail "the panel did not stop"
    wait_until 5 eval '! _name_owned org.kde.StatusNotifierWatcher' || e2e_fail "the watcher's name stayed"
}

# Run 1: a StatusNotifier panel 5 s after Kestro.
kestro_prepare 1 latehost 127.255.255.255 1
kestro_spawn 1 1
PID=${KPID[1]}
MAIN=
_minimised() { MAIN=$(main_window) && [ "$(wm_state "$MAIN")" = Iconic ]; }
wait_until 20 _minimised || e2e_fail "with no host the main window was not minimised (window ${MAIN:-none}); log: $(tail -n5 "$(kestro_home 1)/kestro1.log")"
shown || e2e_fail "with no host the main window left the screen"
sleep 5
kestro_alive 1 || e2e_fail "kestro ended"
screenshot no-host
panel_up
wait_until 20 _item || e2e_fail "the panel started after kestro got no item; items: $(registered_items 2>&1)"
wait_until 10 in_tray || e2e_fail "the window did not go to the tray once a host was there ($(map_state "$MAIN"))"
screenshot late-host
e2e_log "late panel: item $ITEM, main window $MAIN in the tray"

bus_call --dest "$ITEM" --object-path /StatusNotifierItem --method org.kde.StatusNotifierItem.Activate 10 10 >/dev/null ||
    e2e_fail "Activate failed"
wait_until 5 shown || e2e_fail "the host's activation did not bring the window back"
[ "$(wm_state "$MAIN")" = Normal ] || e2e_fail "the window came back $(wm_state "$MAIN"), not normal"

# The panel goes and comes back: the icon comes back with it.
panel_down
sleep 1
panel_up
wait_until 20 _item || e2e_fail "the restarted panel got no item; items: $(registered_items 2>&1)"
shown || e2e_fail "the panel's restart changed the shown window"
e2e_log "restarted panel: item $ITEM again"
panel_down
kestro_stop 1

# Run 2: the same bus, an XEmbed tray as the late host.
kestro_spawn 1 2
PID=${KPID[2]}
MAIN=
wait_until 20 _minimised || e2e_fail "run 2: with no host the main window was not minimised; log: $(tail -n5 "$(kestro_home 1)/kestro2.log")"
sleep 2
trayer --edge bottom --align right --widthtype request --height 32 \
    --SetDockType false --SetPartialStrut false --expand false >"$E2E_OUT/trayer.log" 2>&1 &
TRAYER_PID=$!
E2E_PIDS+=("$TRAYER_PID")
PANEL=$(timeout 10 xdotool search --sync --onlyvisible --pid "$TRAYER_PID" --name '^panel$' 2>/dev/null | head -n1)
[ -n "$PANEL" ] || e2e_fail "trayer's panel did not appear"
_embedded() {
    local w
    for w in $(xwininfo -tree -id "$PANEL" 2>/dev/null | awk '$1 ~ /^0x/ { print $1 }'); do
        [ "$(xprop -id "$w" _NET_WM_PID 2>/dev/null | awk '/=/ { print $NF }')" = "$PID" ] && return 0
    done
    return 1
}
wait_until 20 _embedded || e2e_fail "the XEmbed tray that started later got no icon"
wait_until 10 in_tray || e2e_fail "the window did not go to the XEmbed tray ($(map_state "$MAIN"))"
screenshot late-xembed
kestro_stop 2
e2e_log "late XEmbed tray on a session bus: icon embedded, window in the tray"
e2e_log "PASS"
