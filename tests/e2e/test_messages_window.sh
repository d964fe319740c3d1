#!/usr/bin/env bash
# The Messages window under a window manager (openbox): it opens maximised;
# its normal bounds are 435 x 300 with the frame, the frame's corner at
# 200,108, as the main window's frame sits at 54,16; and un-maximising it
# after "Read mail" showed it again (pressed while it was open, and again
# after the close box) gives back those normal bounds, not the whole screen.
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
# shellcheck source=lib/ui.sh
source "$lib/ui.sh"
# shellcheck source=lib/desktop.sh
source "$lib/desktop.sh"
desktop_need Xvfb xdotool xwininfo xprop openbox

subnet_up 1
xvfb_up
openbox_up

# "X Y W H" of the client area; "X Y" of the frame's corner.
client_bounds() { xwininfo -id "$1" 2>/dev/null | awk '/Absolute upper-left [XY]:|Width:|Height:/ { printf "%s ", $NF }' | sed 's/ $//'; }
frame_corner() {
    local c e
    read -r -a c <<<"$(client_bounds "$1")"
    read -r -a e <<<"$(xprop -id "$1" _NET_FRAME_EXTENTS 2>/dev/null | sed -n 's/.*= *//p' | tr -d ',')"
    [ "${#e[@]}" -eq 4 ] || return 1
    echo "$((c[0] - e[0])) $((c[1] - e[2]))"
}
# "W H" of the window with its frame.
outer_size() {
    local c e
    read -r -a c <<<"$(client_bounds "$1")"
    read -r -a e <<<"$(xprop -id "$1" _NET_FRAME_EXTENTS 2>/dev/null | sed -n 's/.*= *//p' | tr -d ',')"
    [ "${#e[@]}" -eq 4 ] || return 1
    echo "$((c[2] + e[0] + e[1])) $((c[3] + e[2] + e[3]))"
}
maximised() { xprop -id "$1" _NET_WM_STATE 2>/dev/null | grep -q '_NET_WM_STATE_MAXIMIZED_HORZ.*_NET_WM_STATE_MAXIMIZED_VERT\|_NET_WM_STATE_MAXIMIZED_VERT.*_NET_WM_STATE_MAXIMIZED_HORZ'; }
normal() { ! maximised "$1" && [ "$(xwininfo -id "$1" 2>/dev/null | awk '/Map State:/ { print $3 }')" = IsViewable ]; }
# Openbox toggles maximising on a double click on the title bar.
toggle_maximised() {
    local f c
    read -r -a f <<<"$(frame_corner "$1")"
    read -r -a c <<<"$(client_bounds "$1")"
    xdotool mousemove $((c[0] + c[2] / 2)) $((f[1] + 8)) click --repeat 2 --delay 80 1
}
messages_window() { windows_of "$PID" '^Messages$' | head -n1; }
read_mail() {
    xdotool windowraise "$MAIN"
    sleep 0.2
    ui_button "$MAIN" read
}
expect_normal_bounds() { # WHEN
    wait_until 5 normal "$MSGS" || e2e_fail "$1: the Messages window did not leave the maximised state"
    local corner client
    _bounds() {
        corner=$(frame_corner "$MSGS")
        outer=$(outer_size "$MSGS")
        [ "$corner" = "200 108" ] && [ "$outer" = "435 300" ]
    }
    wait_until 5 _bounds || e2e_fail "$1: un-maximised, the frame's corner is at $corner and the outer size $outer, not 200 108 and 435 300"
}

kestro_prepare 1 boundstest 127.255.255.255
kestro_spawn 1
PID=${KPID[1]}
MAIN=$(ui_wait_window "$PID" '^Kestro$' 20) || e2e_fail "no main window; log: $(tail -n5 "$(kestro_home 1)/kestro1.log")"
_main_placed() { [ "$(frame_corner "$MAIN")" = "54 16" ]; }
wait_until 5 _main_placed || e2e_fail "the main window's frame is at $(frame_corner "$MAIN"), not 54 16"

read_mail
MSGS=$(ui_wait_window "$PID" '^Messages$') || e2e_fail "\"Read mail\" showed no Messages window"
wait_until 5 maximised "$MSGS" || e2e_fail "the Messages window did not open maximised"
screenshot messages-maximised
toggle_maximised "$MSGS"
expect_normal_bounds "first opening"
screenshot messages-normal
e2e_log "opened maximised; normal bounds: frame at 200,108"

# "Read mail" pressed while the window is open and maximised.
toggle_maximised "$MSGS"
wait_until 5 maximised "$MSGS" || e2e_fail "the title bar's double click did not maximise the window"
read_mail
sleep 0.5
maximised "$MSGS" || e2e_fail "a second \"Read mail\" un-maximised the open window"
toggle_maximised "$MSGS"
expect_normal_bounds "second press while open"

# Closed while maximised, then "Read mail" again.
toggle_maximised "$MSGS"
wait_until 5 maximised "$MSGS" || e2e_fail "the title bar's double click did not maximise the window"
xdotool windowactivate "$MSGS" 2>/dev/null
sleep 0.2
xdotool key alt+F4
_closed() { [ -z "$(messages_window)" ]; }
wait_until 5 _closed || e2e_fail "the close box did not close the Messages window"
read_mail
MSGS=$(ui_wait_window "$PID" '^Messages$') || e2e_fail "\"Read mail\" did not show the Messages window again"
wait_until 5 maximised "$MSGS" || e2e_fail "the Messages window did not come back maximised"
toggle_maximised "$MSGS"
expect_normal_bounds "reopened after the close box"
kestro_stop 1
e2e_log "PASS"
