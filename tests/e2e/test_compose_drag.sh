#!/usr/bin/env bash
# Mail by real drag and drop: a peer row of a real kestro's list is dragged
# onto "Send message" with the mouse (xdotool under Xvfb), the compose window
# opens with its greeting, a line is typed, OK is clicked, and the mail
# datagram arrives at the peer: a test peer (kpeer) in a second host of a
# virtual subnet of this test's own. kestro's broadcast address is the peer's
# address, so its list holds the peer alone and nothing else hears it.
#
# Environment: KESTRO_BUILD (build folder holding kestro and kpeer),
# KESTRO_E2E_OUT (screenshots and logs), KESTRO_E2E_LIB (the shared helpers).

if [ ! -x "${KESTRO_BUILD:-}/kestro" ]; then
    echo "SKIP: no kestro program at ${KESTRO_BUILD:-<KESTRO_BUILD unset>}/kestro"
    exit 77 # CTest: skipped
fi
# shellcheck source=lib/subnet.sh
source "${KESTRO_E2E_LIB:-$(cd "$(dirname "$0")" && pwd)/lib}/subnet.sh"
# shellcheck source=lib/ui.sh
source "${KESTRO_E2E_LIB:-$(cd "$(dirname "$0")" && pwd)/lib}/ui.sh"

for tool in Xvfb xdotool xclip; do
    command -v "$tool" >/dev/null || e2e_skip "$tool is not installed"
done
[ -x "$KPEER_BIN" ] || e2e_skip "no test peer at $KPEER_BIN"

subnet_up 2
xvfb_up
peer_addr=$(host_addr 2)

# The peer answers the who-is-there kestro sends when it starts.
bg_in_host 2 "$E2E_OUT/answer.log" "$KPEER_BIN" answer --name peer2 --count 1 --timeout 30 \
    --ready "$E2E_WORK/answer.ready"
answer_pid=$BG_PID
wait_until 10 test -e "$E2E_WORK/answer.ready" || e2e_fail "the peer did not start"
kestro_up 1 host1 "$peer_addr"
win=${KWIN[1]}
wait_until 20 _gone "$answer_pid" || e2e_fail "kestro's who-is-there never reached the peer"

rows=
_listed() { rows=$(ui_peer_rows "$win") && [ "$rows" = "peer2"$'\t'"$peer_addr" ]; }
wait_until 10 _listed || e2e_fail "the peer list shows: $rows"
e2e_log "peer list: $rows"

bg_in_host 2 "$E2E_OUT/listen.log" "$KPEER_BIN" listen --kinds 0 --count 1 --timeout 60 \
    --ready "$E2E_WORK/listen.ready"
listen_pid=$BG_PID
wait_until 10 test -e "$E2E_WORK/listen.ready" || e2e_fail "the listening peer did not start"

ui_drag "$win" "$UI_LIST_X_NAME" "$UI_LIST_ROW1_Y" "$UI_DROP_X" "$UI_DROP_Y"
compose=$(ui_wait_window "${KPID[1]}" '^Send message to ⁨peer2⁩$') || {
    screenshot after-drag
    e2e_fail "no compose window after the drop"
}
e2e_log "compose window $compose"

# The memo as a user reads it: the greeting, an empty line, the caret below.
ui_read "$compose" 300 90 >/dev/null || e2e_fail "could not copy the memo"
greeting=$(timeout 5 xclip -o -selection clipboard; echo .) # keeps the trailing line breaks
greeting=${greeting%.}
[ "$greeting" = $'Hi, peer2\n\n' ] || e2e_fail "the memo holds: $(printf '%q' "$greeting")"
xdotool key ctrl+End
typed="Hello from host1 grüße"
ui_type "$typed"
screenshot_window "$compose" compose
ui_click "$compose" 164 136 # OK

wait "$listen_pid"
listen_rc=$?
got=$(cat "$E2E_OUT/listen.log")
text="Hi, peer2\r\n\r\n$typed"
textlen=$(printf 'Hi, peer2\r\n\r\n%s' "$typed" | wc -c)
expected="kind=0 from=$(host_addr 1) name=host1 textlen=$textlen text=$text"
[ "$listen_rc" -eq 0 ] || e2e_fail "no mail arrived at the peer (kpeer listen: $listen_rc)"
[ "$got" = "$expected" ] || e2e_fail "the peer got:"$'\n'"$got"$'\n'"expected:"$'\n'"$expected"
e2e_log "the peer got: $got"

_compose_hidden() { [ -z "$(windows_of "${KPID[1]}" '^Send message to')" ]; }
wait_until 5 _compose_hidden || e2e_fail "the compose window is still shown after OK"
e2e_log "PASS"
