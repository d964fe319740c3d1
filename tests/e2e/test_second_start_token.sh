#!/usr/bin/env bash
# A second start hands the launcher's token to the running Kestro (X11,
# under a window manager): with DESKTOP_STARTUP_ID set, the running
# Kestro's main window is put under that launch (_NET_STARTUP_ID) and made
# the active window though another window had the focus, and the second
# start says its window was brought to the front; a minimised window comes
# back first and is activated once it is on screen again. Without a token
# the second start says only that Kestro was asked to show its window.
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
desktop_need Xvfb xdotool xprop xwininfo xmessage openbox

subnet_up 1
xvfb_started=$EPOCHREALTIME
xvfb_up
openbox_up
export DBUS_SESSION_BUS_ADDRESS="unix:path=$E2E_WORK/no-session-bus" # no tray, no notifications
unset XDG_ACTIVATION_TOKEN DESKTOP_STARTUP_ID

kestro_prepare 1 tokentest 127.255.255.255 0
kestro_spawn 1 1
kestro_wait_window 1
MAIN=${KWIN[1]}
home=$(kestro_home 1)

active() { xprop -root _NET_ACTIVE_WINDOW 2>/dev/null | grep -oP '# \K0x[0-9a-f]+'; }
is_active() { [ "$(($(active)))" = "$(($1))" ]; }
# Another program takes the focus, as when the user works elsewhere.
xmessage -geometry 300x80+900+500 -name other "another program" >/dev/null 2>&1 &
E2E_PIDS+=("$!")
OTHER=$(timeout 10 xdotool search --sync --onlyvisible --classname '^other$' 2>/dev/null | head -n1)
[ -n "$OTHER" ] || e2e_fail "the other program's window did not appear"
focus_elsewhere() {
    xdotool windowactivate "$OTHER" 2>/dev/null
    wait_until 5 is_active "$OTHER" || e2e_fail "the other program did not take the focus (active $(active))"
}

# second_start SLOT: a second start in the same session; its output.
second_start() {
    kestro_spawn 1 "$1"
    wait_until 10 _gone "${KPID[$1]}" || e2e_fail "second start $1 did not end"
    wait "${KPID[$1]}" || e2e_fail "second start $1 ended with $?"
    cat "$home/kestro$1.log"
}

focus_elsewhere
out=$(second_start 2)
e2e_log "without a token: $out"
[ "$out" = "Kestro is already running; it was asked to show its window." ] ||
    e2e_fail "without a token the second start said: $out"
sleep 0.5
is_active "$MAIN" && by_itself=yes || by_itself=no
e2e_log "without a token the window manager made the main window active: $by_itself"

focus_elsewhere
map_state() { xwininfo -id "$1" 2>/dev/null | awk '/Map State:/ { print $3 }'; }
xdotool windowminimize "$MAIN"
wait_until 5 eval '[ "$(map_state "$MAIN")" = IsUnMapped ]' || e2e_fail "the main window was not minimised"
# The launcher's id names the X server time of the user's click: about now.
token="kestro-e2e-$$-launch_TIME$(awk -v a="$xvfb_started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%d", (b - a) * 1000 }')"
export DESKTOP_STARTUP_ID=$token
out=$(second_start 3)
unset DESKTOP_STARTUP_ID
e2e_log "with a token: $out"
[ "$out" = "Kestro is already running; its window was brought to the front." ] ||
    e2e_fail "with a token the second start said: $out"
_under_launch() { xprop -id "$MAIN" _NET_STARTUP_ID 2>/dev/null | grep -qF "\"$token\""; }
wait_until 5 _under_launch || e2e_fail "the main window is not under the launch: $(xprop -id "$MAIN" _NET_STARTUP_ID 2>&1)"
wait_until 5 is_active "$MAIN" || e2e_fail "the main window did not become active (active $(active), main $MAIN)"
[ "$(map_state "$MAIN")" = IsViewable ] || e2e_fail "the main window is $(map_state "$MAIN")"
screenshot token-front
kestro_alive 1 || e2e_fail "the running Kestro ended"
kestro_stop 1
e2e_log "PASS"
