#!/usr/bin/env bash
# Typed text is never dropped without asking, with real keys through the X
# server: a double click on a row opens the compose window for it; with
# words typed there, Ctrl+Q ("Exit program") asks first, and Escape on the
# question (Cancel) keeps the program running and the words in the window;
# a click on "Send message" with a row selected opens it too. The end of the
# session (SIGTERM) never waits for an answer.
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
desktop_need Xvfb xdotool xclip openbox

subnet_up 2
xvfb_up
openbox_up

kestro_prepare 1 drafter
kestro_spawn 1
PID=${KPID[1]}
MAIN=$(ui_wait_window "$PID" '^Kestro$' 20) || e2e_fail "no main window; log: $(tail -n5 "$(kestro_home 1)/kestro1.log")"
kpeer_in_host 2 send join --to "$SUBNET_BCAST" --name peer-two >/dev/null || e2e_fail "kpeer send"
_rows() { [ "$(ui_peer_column "$MAIN" name 2>/dev/null | tr '\n' ' ')" = "drafter peer-two " ]; }
wait_until 10 _rows || e2e_fail "the peer list is not drafter, peer-two: $(ui_peer_column "$MAIN" name | tr '\n' ' ')"

focus_main() { xdotool windowactivate --sync "$MAIN" 2>/dev/null; sleep 0.2; }
COMPOSE_RE='^Send message to ⁨peer-two⁩$'

# A double click on the second row.
focus_main
xdotool mousemove --window "$MAIN" "$UI_LIST_X_NAME" $((UI_LIST_ROW1_Y + 18)) click --repeat 2 --delay 80 1
W=$(ui_wait_window "$PID" "$COMPOSE_RE" 5) || e2e_fail "a double click on the row did not open the compose window for it"
xdotool windowactivate --sync "$W" 2>/dev/null
ui_type "words still unsent"

focus_main
xdotool key ctrl+q
_question() { Q=$(windows_of "$PID" '^Kestro$' | grep -vx "$MAIN" | head -n1) && [ -n "$Q" ]; }
wait_until 5 _question || e2e_fail "Ctrl+Q with a draft asked nothing"
screenshot draft-question
xdotool windowactivate --sync "$Q" 2>/dev/null
xdotool key Escape
sleep 1
kill -0 "$PID" 2>/dev/null || e2e_fail "Cancel on the question did not keep the program running"
W=$(ui_wait_window "$PID" "$COMPOSE_RE" 5) || e2e_fail "the compose window went away"
xdotool windowactivate --sync "$W" 2>/dev/null
xdotool key ctrl+a ctrl+c
text=$(ui_clip_get | tr -d '\r')
case $text in
*"words still unsent") ;;
*) e2e_fail "the compose window lost the words: '$text'" ;;
esac

# With a row selected, a click on "Send message" opens the window too; it is
# open for that row already, so it comes back with the words in it.
xdotool windowminimize --sync "$W" 2>/dev/null || true
focus_main
ui_click "$MAIN" "$UI_DROP_X" "$UI_DROP_Y"
W=$(ui_wait_window "$PID" "$COMPOSE_RE" 5) || e2e_fail "a click on Send message did not open the compose window"
xdotool windowactivate --sync "$W" 2>/dev/null
xdotool key ctrl+a ctrl+c
text=$(ui_clip_get | tr -d '\r')
case $text in
*"words still unsent") ;;
*) e2e_fail "opening the compose window again lost the words: '$text'" ;;
esac

# The end of the session saves what it can and waits for nobody.
kill -TERM "$PID"
wait_until 5 _gone "$PID" || e2e_fail "SIGTERM with a draft did not end the program"
e2e_log "PASS"
