#!/usr/bin/env bash
# Rows that say who is there: a link peer killed with SIGKILL (no leave) is
# shown as gone within 90 s and its row is removed within 3 minutes; a peer
# of the base protocol killed the same way keeps its row (only a leave
# removes it). Takes about three minutes.
set -uo pipefail
source "${KESTRO_E2E_LIB:-$(dirname "$0")/lib}/subnet.sh"
source "${KESTRO_E2E_LIB:-$(dirname "$0")/lib}/ui.sh"
source "${KESTRO_E2E_LIB:-$(dirname "$0")/lib}/checks.sh"
source "${KESTRO_E2E_LIB:-$(dirname "$0")/lib}/link.sh"
[ -x "$KPEER_BIN" ] || e2e_skip "no test peer at $KPEER_BIN"

subnet_up 3
xvfb_up
kestro_link_up 1
kestro_link_up 2
bg_in_host 3 "$E2E_WORK/base.out" "$KPEER_BIN" answer --name base --to "$SUBNET_BCAST" --timeout 600
base_pid=$BG_PID
names() { ui_peer_column "${KWIN[1]}" name | sort | tr '\n' ' '; }
lists() { # WANT: host1's list, names sorted, space-separated
    local got want=$1
    _ls() { got=$(names) && [ "$got" = "$want" ]; }
    wait_until "${2:-15}" _ls || { e2e_log "host1 lists: $got"; return 1; }
}
check "host1 lists host1, host2 and the base peer" lists "base host1 host2 "
status_of_host2() { # WANT
    local details
    details=$(ui_peer_details 1 host2) || return 1
    ui_close_details 1
    grep -qxF "Status: $1" <<<"$details" || { e2e_log "Peer details:"$'\n'"$details"; return 1; }
}
check "Peer details of host2: \"Status: here\"" status_of_host2 here

kill -KILL "${KPID[2]}" "$base_pid"
t0=$(date +%s)
e2e_log "host2 and the base peer killed"
until_second() { # S: sleep until S seconds after the kill
    local left=$((t0 + $1 - $(date +%s)))
    ((left > 0)) && sleep "$left"
    return 0
}
# host2 was last heard at most one heartbeat (30 s) before the kill.
until_second 30
check "30 s after: host2 is still shown as here" status_of_host2 here
until_second 90
check "90 s after: host2 is shown as gone" status_of_host2 gone
check "90 s after: its row is still listed" lists "base host1 host2 " 1
removed=
_removed() { [ "$(names)" = "base host1 " ] && removed=$(($(date +%s) - t0)); }
check "host2's row is removed within 3 minutes" wait_until $((t0 + 180 - $(date +%s))) _removed
e2e_log "host2's row went ${removed:-never} s after the kill"
check "the base peer's row stays" lists "base host1 " 1
screenshot_window "${KWIN[1]}" "link-gone-host1"
((failed == 0))
