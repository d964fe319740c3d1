#!/usr/bin/env bash
# The tray icon on a StatusNotifier host (a real watcher and host on a
# private session bus under Xvfb): in tray-only mode kestro starts as an
# item on the bus with its main window hidden; the host's activation (what
# it sends for a left click) brings the window back; the exported menu
# offers "&Restore" and "&Close", and "&Close" ends the program. The item
# exports its picture at every size a host may draw (16, 22, 32, 48 and 64
# pixels), so no host has to blow up a small one.
#
# Environment: KESTRO_BUILD (build folder holding kestro), KESTRO_E2E_OUT
# (screenshots and logs), KESTRO_E2E_LIB (the shared helpers).

if [ ! -x "${KESTRO_BUILD:-}/kestro" ]; then
    echo "SKIP: no kestro program at ${KESTRO_BUILD:-<KESTRO_BUILD unset>}/kestro"
    exit 77
fi
lib="${KESTRO_E2E_LIB:-$(cd "$(dirname "$0")" && pwd)/lib}"
# shellcheck source=lib/subnet.sh
source "$lib/subnet.sh"
# shellcheck source=lib/desktop.sh
source "$lib/desktop.sh"
desktop_need Xvfb xdotool xwininfo dbus-daemon gdbus status-notifier-watcher gtk-sni-tray-standalone

subnet_up 1
xvfb_up
session_bus_up
sni_host_up

map_state() { xwininfo -id "$1" 2>/dev/null | awk '/Map State:/ { print $3 }'; }
main_window() { timeout 5 xdotool search --all --pid "$PID" --name '^Kestro$' 2>/dev/null | head -n1; }
registered_items() {
    bus_call --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
        --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems
}

kestro_prepare 1 snitest 127.255.255.255 1
kestro_spawn 1
PID=${KPID[1]}
# The watcher lists an item by its bus name, with or without an object path.
bus_pid() { bus_call --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID "$1" 2>/dev/null | grep -oP 'uint32 \K\d+'; }
ITEM=
_item() {
    local name
    for name in $(registered_items 2>/dev/null | grep -oP "'\K[^'/]+"); do
        [ "$(bus_pid "$name")" = "$PID" ] && ITEM=$name && return 0
    done
    return 1
}
wait_until 20 _item || e2e_fail "kestro's item never reached the watcher; items: $(registered_items 2>&1); log: $(tail -n5 "$(kestro_home 1)/kestro1.log")"
MAIN=
_hidden() { MAIN=$(main_window) && [ -n "$MAIN" ] && [ "$(map_state "$MAIN")" = IsUnMapped ]; }
wait_until 10 _hidden || e2e_fail "the main window did not go to the tray (window ${MAIN:-none}, state $(map_state "${MAIN:-0}"))"
screenshot sni-tray-only
e2e_log "kestro (pid $PID) is item $ITEM, main window $MAIN hidden"

item_call() { bus_call --dest "$ITEM" --object-path /StatusNotifierItem "$@"; }
shown() { [ "$(map_state "$MAIN")" = IsViewable ]; }

# The pixmaps as a host reads them: "(W, H, [bytes])" each, ARGB.
PIXMAPS=$(item_call --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem IconPixmap) ||
    e2e_fail "the item exports no IconPixmap"
SIZES=$(grep -oP '\((\d+), \1, \[' <<<"$PIXMAPS" | grep -oP '^\(\K\d+' | sort -n | tr '\n' ' ')
[ "$SIZES" = "16 22 32 48 64 " ] || e2e_fail "the item's pixmaps are ${SIZES:-none}, not 16 22 32 48 64"
# Each pixmap whole: width x height x 4 bytes.
for size in 16 22 32 48 64; do
    bytes=$(grep -oP "\($size, $size, \[\K[^]]*" <<<"$PIXMAPS" | tr ',' '\n' | grep -c .)
    [ "$bytes" -eq $((size * size * 4)) ] || e2e_fail "the $size-pixel pixmap has $bytes bytes"
done
e2e_log "the item exports its picture at ${SIZES% } pixels"

# A host's left click: one Activate, never a double click.
item_call --method org.kde.StatusNotifierItem.Activate 10 10 >/dev/null || e2e_fail "Activate failed"
wait_until 5 shown || e2e_fail "the host's activation did not bring the main window back"
screenshot sni-restored
# Activated again while shown: nothing changes, the program stays.
item_call --method org.kde.StatusNotifierItem.Activate 10 10 >/dev/null
sleep 0.3
shown && kestro_alive 1 || e2e_fail "a second activation changed the shown window"
e2e_log "one activation restored the window"

LAYOUT=$(bus_call --dest "$ITEM" --object-path /MenuBar --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]') \
    || e2e_fail "the item exports no menu"
for label in _Restore _Close; do
    grep -q "'label': <'$label'>" <<<"$LAYOUT" || e2e_fail "the menu lacks $label: $LAYOUT"
done
CLOSE_ID=$(grep -oP "\((\d+), \{[^{}]*'label': <'_Close'>" <<<"$LAYOUT" | grep -oP '^\(\K\d+')
[ -n "$CLOSE_ID" ] || e2e_fail "no id for _Close in $LAYOUT"
bus_call --dest "$ITEM" --object-path /MenuBar --method com.canonical.dbusmenu.Event -- \
    "$CLOSE_ID" clicked '<0>' 0 >/dev/null || e2e_fail "clicking _Close failed"
wait_until 10 _gone "$PID" || e2e_fail "\"&Close\" from the exported menu did not end kestro"
e2e_log "the exported menu holds \"&Restore\" and \"&Close\"; \"&Close\" ended the program"
e2e_log "PASS"
