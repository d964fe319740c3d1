#!/usr/bin/env bash
# Dialogs the user minimised, under a window manager (openbox, which offers
# minimise on every dialog): "Configure" brings the Configuration dialog
# back into sight, and a new drop brings the compose window back, retargeted,
# instead of retargeting it out of sight.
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
desktop_need Xvfb xdotool xprop xwininfo openbox

subnet_up 1
xvfb_up
openbox_up

# What the window manager made of a window: Iconic, Normal or Withdrawn.
wm_state() { xprop -id "$1" WM_STATE 2>/dev/null | sed -n 's/.*window state: *//p'; }
viewable() { [ "$(xwininfo -id "$1" 2>/dev/null | awk '/Map State:/ { print $3 }')" = IsViewable ]; }
in_sight() { [ "$(wm_state "$1")" = Normal ] && viewable "$1"; }
minimised() { [ "$(wm_state "$1")" = Iconic ]; }
minimise() { # WIN WHAT
    xdotool windowminimize "$1"
    wait_until 5 minimised "$1" || e2e_fail "$2 did not minimise (state $(wm_state "$1"))"
}

kestro_prepare 1 mintest
kestro_spawn 1
PID=${KPID[1]}
MAIN=$(ui_wait_window "$PID" '^Kestro$' 20) || e2e_fail "no main window; log: $(tail -n5 "$(kestro_home 1)/kestro1.log")"
_own() { [ "$(ui_peer_column "$MAIN" name 2>/dev/null)" = mintest ]; }
wait_until 10 _own || e2e_fail "the own row did not arrive"

ui_button "$MAIN" configure
CONF=$(ui_wait_window "$PID" '^Configuration$') || e2e_fail "\"Configure\" showed no dialog"
minimise "$CONF" "the Configuration dialog"
ui_button "$MAIN" configure
wait_until 5 in_sight "$CONF" || e2e_fail "\"Configure\" left the minimised dialog out of sight (state $(wm_state "$CONF"))"
e2e_log "a minimised Configuration dialog came back on \"Configure\""
xdotool windowactivate --sync "$CONF" 2>/dev/null
xdotool key alt+F4

xdotool windowactivate --sync "$MAIN" 2>/dev/null
ui_drag "$MAIN" "$UI_LIST_X_NAME" "$UI_LIST_ROW1_Y" "$UI_DROP_X" "$UI_DROP_Y"
COMPOSE=$(ui_wait_window "$PID" '^Send message to ⁨mintest⁩$') || e2e_fail "the drop showed no compose window"
minimise "$COMPOSE" "the compose window"
xdotool windowactivate --sync "$MAIN" 2>/dev/null
ui_drag "$MAIN" "$UI_LIST_X_NAME" "$UI_LIST_ROW1_Y" "$UI_DROP_X" "$UI_DROP_Y"
wait_until 5 in_sight "$COMPOSE" || e2e_fail "a new drop left the minimised compose window out of sight (state $(wm_state "$COMPOSE"))"
screenshot compose-back
e2e_log "a minimised compose window came back on a new drop"
kestro_stop 1
e2e_log "PASS"
