#!/usr/bin/env bash
# The main window with the keyboard alone, real keys through the X server:
# Ctrl+R opens the Messages window, Ctrl+, the Configuration dialog; in the
# peer list, Enter on the selected row and the Menu key's "Send message…"
# open the compose window for that row, whose OK then takes Enter; Ctrl+Q
# ends the program.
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
desktop_need Xvfb xdotool openbox

subnet_up 2
xvfb_up
openbox_up

kestro_prepare 1 keyboardist
kestro_spawn 1
PID=${KPID[1]}
MAIN=$(ui_wait_window "$PID" '^Kestro$' 20) || e2e_fail "no main window; log: $(tail -n5 "$(kestro_home 1)/kestro1.log")"
# The own row comes first (its own answer), then a second computer joins.
_own() { [ "$(ui_peer_column "$MAIN" name 2>/dev/null)" = keyboardist ]; }
wait_until 10 _own || e2e_fail "the own row did not arrive"
kpeer_in_host 2 send join --to "$SUBNET_BCAST" --name peer-two >/dev/null || e2e_fail "kpeer send"
_rows() { [ "$(ui_peer_column "$MAIN" name 2>/dev/null | tr '\n' ' ')" = "keyboardist peer-two " ]; }
wait_until 10 _rows || e2e_fail "the peer list is not keyboardist, peer-two: $(ui_peer_column "$MAIN" name | tr '\n' ' ')"

focus_main() { xdotool windowactivate --sync "$MAIN" 2>/dev/null; sleep 0.2; }
wait_for() { ui_wait_window "$PID" "$1" 5; }
close_window() { xdotool windowactivate --sync "$1" 2>/dev/null; xdotool key alt+F4; sleep 0.3; }

focus_main
xdotool key ctrl+r
W=$(wait_for '^Messages$') || e2e_fail "Ctrl+R did not open the Messages window"
close_window "$W"

focus_main
xdotool key ctrl+comma
W=$(wait_for '^Configuration$') || e2e_fail "Ctrl+, did not open the Configuration dialog"
close_window "$W"

# From the entry line, Shift+Tab reaches the peer list; End selects the
# last row (the other computer: mail to oneself would bring a notice).
focus_main
ui_click "$MAIN" 286 "$UI_ENTRY_Y"
xdotool key shift+Tab shift+Tab End Return
W=$(wait_for '^Send message to ⁨peer-two⁩$') || e2e_fail "Enter on the selected last row did not open the compose window for it"
screenshot keyboard-compose
# Tab from the memo to OK; Enter presses it (sends to the peer, closes).
xdotool windowactivate --sync "$W" 2>/dev/null
xdotool key Tab Return
_closed() { [ -z "$(windows_of "$PID" '^Send message to ')" ]; }
wait_until 5 _closed || e2e_fail "Enter on the focused OK did not press it"

focus_main
ui_click "$MAIN" 286 "$UI_ENTRY_Y"
xdotool key shift+Tab shift+Tab Home Menu
sleep 0.5
screenshot keyboard-menu
xdotool key Return # the menu's one command, "Send message…"
W=$(wait_for '^Send message to ⁨keyboardist⁩$') || e2e_fail "the Menu key's \"Send message…\" did not open the compose window for the first row"
close_window "$W"

focus_main
xdotool key ctrl+q
wait_until 10 _gone "$PID" || e2e_fail "Ctrl+Q did not end the program"
e2e_log "PASS"
