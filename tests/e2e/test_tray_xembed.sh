#!/usr/bin/env bash
# The tray icon against a real XEmbed tray host (trayer, no window manager):
# in tray-only mode kestro starts as an icon with its main window hidden; a
# double-click on the icon brings the window back where it was; a right
# click opens one menu, never two; the menu's "&Close" ends the program and
# its "&Restore" brings a hidden window back. Before any tray host runs,
# tray-only mode minimises the window instead of hiding it, and the tray
# host that appears later is used.
#
# Environment: KESTRO_BUILD (build folder holding kestro), KESTRO_E2E_OUT
# (screenshots and logs), KESTRO_E2E_LIB (the shared helpers).

if [ ! -x "${KESTRO_BUILD:-}/kestro" ]; then
    echo "SKIP: no kestro program at ${KESTRO_BUILD:-<KESTRO_BUILD unset>}/kestro"
    exit 77 # CTest: skipped
fi
# shellcheck source=lib/subnet.sh
source "${KESTRO_E2E_LIB:-$(cd "$(dirname "$0")" && pwd)/lib}/subnet.sh"

for tool in Xvfb trayer xdotool xwininfo xprop; do
    command -v "$tool" >/dev/null || e2e_skip "$tool is not installed"
done

# One host of our own (its broadcasts cannot leave it), one X server.
subnet_up 1
xvfb_up
# With a StatusNotifier host on a session bus Qt would use that instead;
# this test is about the XEmbed kind.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$E2E_WORK/no-session-bus"

win_pid() { xprop -id "$1" _NET_WM_PID 2>/dev/null | awk '/=/ { print $NF }'; }
map_state() { xwininfo -id "$1" 2>/dev/null | awk '/Map State:/ { print $3 }'; }
geometry() { xwininfo -id "$1" 2>/dev/null | awk '/Absolute upper-left [XY]:|Width:|Height:/ { printf "%s ", $NF }'; }
# What the program asked of a window manager: Normal or Iconic.
wm_state() { xprop -id "$1" WM_HINTS 2>/dev/null | sed -n 's/.*Initial state is \([A-Za-z]*\) State.*/\1/p'; }
override() { xwininfo -all -id "$1" 2>/dev/null | grep -q 'Override Redirect State: yes'; }

# The windows of PID that trayer has embedded, one a line.
tray_icons() {
    local w
    for w in $(xwininfo -tree -id "$PANEL" 2>/dev/null | awk '$1 ~ /^0x/ { print $1 }'); do
        [ "$(win_pid "$w")" = "$1" ] && echo "$w"
    done
    return 0
}
# The main window of PID: the largest ordinary window titled "Kestro".
main_window() {
    local w best='' area=0 g
    for w in $(xdotool search --pid "$1" --name '^Kestro$' 2>/dev/null); do
        override "$w" && continue
        read -r -a g <<<"$(geometry "$w")"
        [ "${#g[@]}" -eq 4 ] || continue
        ((g[2] * g[3] > area)) && area=$((g[2] * g[3])) best=$w
    done
    [ -n "$best" ] && echo "$best"
}
# The popup menus of PID on screen: mapped override-redirect windows that
# are neither the icon nor a tool tip.
popups() {
    local w
    for w in $(xdotool search --pid "$1" 2>/dev/null); do
        ((w == ICON)) && continue # xdotool gives decimal ids, xwininfo hex
        [ "$(map_state "$w")" = IsViewable ] || continue
        override "$w" || continue
        xprop -id "$w" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q TOOLTIP && continue
        echo "$w"
    done
    return 0
}
popup_count() { popups "$1" | wc -l; }
_icon() { ICON=$(tray_icons "$PID" | head -n1) && [ -n "$ICON" ]; }

tray_up() {
    trayer --edge bottom --align right --widthtype request --height 32 \
        --SetDockType false --SetPartialStrut false --expand false >"$E2E_OUT/trayer.log" 2>&1 &
    TRAYER_PID=$!
    E2E_PIDS+=("$TRAYER_PID")
    # The panel is mapped only once its tray holds the tray selection.
    PANEL=$(timeout 10 xdotool search --sync --onlyvisible --pid "$TRAYER_PID" --name '^panel$' 2>/dev/null | head -n1)
    [ -n "$PANEL" ] || e2e_fail "trayer's panel did not appear"
    e2e_log "trayer pid $TRAYER_PID, panel $PANEL"
}

# start_in_tray SLOT: kestro in tray-only mode; sets PID, ICON, MAIN, PLACE.
start_in_tray() {
    kestro_prepare 1 traytest 127.255.255.255 1
    kestro_spawn 1 "$1"
    PID=${KPID[$1]}
    ICON='' MAIN=''
    wait_until 20 _icon || e2e_fail "no tray icon of kestro (pid $PID); log: $(tail -n5 "$(kestro_home 1)/kestro$1.log")"
    # The icon is added during the first activation, after the window was
    # shown; going to the tray at the end of it unmaps the window.
    _hidden() { MAIN=$(main_window "$PID") && [ "$(map_state "$MAIN")" = IsUnMapped ]; }
    wait_until 10 _hidden || e2e_fail "the main window did not go to the tray (window ${MAIN:-none}, state $(map_state "${MAIN:-0}"))"
    kestro_alive "$1" || e2e_fail "kestro $1 ended"
    PLACE=$(geometry "$MAIN")
    [ "$(tray_icons "$PID" | wc -l)" -eq 1 ] || e2e_fail "kestro has $(tray_icons "$PID" | wc -l) tray icons"
    [ "$(popup_count "$PID")" -eq 0 ] || e2e_fail "a menu is open before any click: $(for w in $(popups "$PID"); do echo "$w $(geometry "$w")"; done)"
    e2e_log "kestro $1 (pid $PID) in the tray: icon $ICON, hidden main window $MAIN at $PLACE"
}

shown() { [ "$(map_state "$MAIN")" = IsViewable ]; }
menu_open() { [ "$(popup_count "$PID")" -ge 1 ]; }
menu_closed() { [ "$(popup_count "$PID")" -eq 0 ]; }

# right_click_menu: a right click on the icon opens exactly one menu.
right_click_menu() {
    xdotool mousemove --window "$ICON" 11 11 click 3
    wait_until 5 menu_open || e2e_fail "a right click on the icon opened no menu"
    # Give a second menu the time it would need to appear.
    sleep 1
    local menus
    menus=$(popups "$PID")
    [ "$(wc -l <<<"$menus")" -eq 1 ] || e2e_fail "$(wc -l <<<"$menus") menus are open: $(tr '\n' ' ' <<<"$menus")"
    local g
    read -r -a g <<<"$(geometry "$menus")"
    ((g[3] > 30)) || e2e_fail "the menu ($menus, ${g[*]}) is too small to hold two items"
}

# Run 1: no tray host yet. Hiding would leave no way back, so the window
# is minimised (without a window manager it simply stays on screen).
PANEL='' ICON=''
kestro_prepare 1 traytest 127.255.255.255 1
kestro_spawn 1 1
PID=${KPID[1]}
_minimised() { MAIN=$(main_window "$PID") && [ "$(wm_state "$MAIN")" = Iconic ]; }
wait_until 20 _minimised || e2e_fail "without a tray the main window was not minimised (window ${MAIN:-none}); log: $(tail -n5 "$(kestro_home 1)/kestro1.log")"
shown || e2e_fail "without a tray the main window left the screen"
screenshot no-tray
# The tray host arrives: the icon shown all along is embedded and works.
tray_up
wait_until 10 _icon || e2e_fail "the icon was not embedded in a tray that appeared later"
xdotool mousemove --window "$ICON" 11 11 click --repeat 2 --delay 80 1
_normal() { [ "$(wm_state "$MAIN")" = Normal ] && shown; }
wait_until 5 _normal || e2e_fail "a double-click did not bring the minimised window back to normal"
kestro_stop 1
e2e_log "no tray: minimised; a later tray was used and restored the window"

# Run 2: double-click back from the tray, then "&Close" from the menu.
start_in_tray 2
screenshot tray-only
xdotool mousemove --window "$ICON" 11 11 click --repeat 2 --delay 80 1
wait_until 5 shown || e2e_fail "a double-click on the icon did not bring the main window back"
[ "$(geometry "$MAIN")" = "$PLACE" ] || e2e_fail "the main window came back at $(geometry "$MAIN"), not at $PLACE"
[ "$(tray_icons "$PID" | wc -l)" -eq 1 ] || e2e_fail "the icon did not stay single"
xdotool mousemove 900 300 # off the icon, so no tip shows
screenshot restored

right_click_menu
screenshot menu
xdotool key c # "&Close"
wait_until 10 _gone "$PID" || e2e_fail "\"&Close\" did not end kestro"
[ -z "$(tray_icons "$PID")" ] || e2e_fail "the icon outlived the program"
e2e_log "double-click restored, one menu, \"&Close\" ended the program"

# Run 3: "&Restore" from the menu while the window is in the tray.
start_in_tray 3
right_click_menu
xdotool key r # "&Restore"
wait_until 5 shown || e2e_fail "\"&Restore\" did not bring the main window back"
wait_until 5 menu_closed || e2e_fail "the menu stayed open after \"&Restore\""
[ "$(geometry "$MAIN")" = "$PLACE" ] || e2e_fail "the main window came back at $(geometry "$MAIN"), not at $PLACE"
kestro_alive 3 || e2e_fail "kestro ended after \"&Restore\""
kestro_stop 3
e2e_log "\"&Restore\" from the menu brought the hidden window back"
e2e_log "PASS"
