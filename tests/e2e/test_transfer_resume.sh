#!/usr/bin/env bash
# A transfer between two link peers without windows (klink) cut by kill -9,
# first of the receiver, then of the sender, each at a random point: once
# the killed side is started again the transfer goes on from what the
# ".part" holds, the file arrives byte for byte, and what had arrived is not
# sent again. The sender's host sends at 80 Mbit/s, so the file takes a few
# seconds and a point inside it can be chosen.
set -uo pipefail
source "${KESTRO_E2E_LIB:-$(dirname "$0")/lib}/subnet.sh"
source "${KESTRO_E2E_LIB:-$(dirname "$0")/lib}/checks.sh"
source "${KESTRO_E2E_LIB:-$(dirname "$0")/lib}/link.sh"
source "${KESTRO_E2E_LIB:-$(dirname "$0")/lib}/transfer.sh"
[ -x "$KLINK_BIN" ] || e2e_skip "no link peer at $KLINK_BIN"
command -v tc >/dev/null || e2e_skip "no tc"

subnet_up 2
throttle 2 80mbit || e2e_skip "no tbf queue here"
size_mb=40
random_file "$E2E_WORK/big.bin" "$size_mb"
size=$(stat -c %s "$E2E_WORK/big.bin")
dl=$E2E_WORK/downloads
mkdir -p "$dl"

RECV_PID=
receive() { klink_accepting_receiver "$1" "$dl"; } # OUT
SEND_PID=
send() { # OUT
    bg_in_host 2 "$1" "$KLINK_BIN" send-files --name host2 --folder "$E2E_WORK/send-link" \
        --broadcast "$SUBNET_BCAST" --timeout 120 host1 "$E2E_WORK/big.bin"
    SEND_PID=$BG_PID
}
# cut_at PID: kill -9 PID once the ".part" holds a random 20 to 80 % of the
# file; AT is what it held then.
AT=0
cut_at() {
    local want=$(((20 + RANDOM % 61) * size / 100))
    _past() { AT=$(part_bytes "$dl") && ((AT >= want)); }
    wait_until 60 _past || { e2e_log "the .part never reached $want bytes (holds $AT)"; return 1; }
    kill -KILL "$1"
    wait "$1" 2>/dev/null
    AT=$(part_bytes "$dl")
    e2e_log "killed $1 at $AT of $size bytes"
}
exact() { cmp -s "$E2E_WORK/big.bin" "$dl/big.bin"; }
# Bytes that reach host 1 after the cut: the rest of the file and some framing.
rest_only() { # RX_BEFORE
    local got=$(($(rx_bytes 1) - $1)) rest=$((size - AT))
    ((got < rest + size / 10)) || { e2e_log "$got bytes after the cut for the $rest left"; return 1; }
}

# --- the receiver is killed ---------------------------------------------------
check "the receiver starts" receive "$E2E_WORK/recv1.out"
send "$E2E_WORK/send1.out"
check "the receiver is killed part way" cut_at "$RECV_PID"
check "no file under the final name while it is cut" test ! -e "$dl/big.bin"
rx0=$(rx_bytes 1)
check "the receiver starts again" receive "$E2E_WORK/recv2.out"
check "the sender says done" wait "$SEND_PID"
check "the receiver says done" wait "$RECV_PID"
check "the file is exact" exact
check "only the rest was sent again" rest_only "$rx0"
check "no .part is left" test -z "$(find "$dl" -name '*.part')"
check "it arrived under one name" test "$(find "$dl" -type f | wc -l)" = 1

# --- the sender is killed -----------------------------------------------------
rm -rf "$dl" "$E2E_WORK/send-link/transfers" && mkdir -p "$dl"
check "the receiver starts" receive "$E2E_WORK/recv3.out"
send "$E2E_WORK/send2.out"
check "the sender is killed part way" cut_at "$SEND_PID"
rx0=$(rx_bytes 1)
send "$E2E_WORK/send3.out"
check "the sender started again says done" wait "$SEND_PID"
check "it took up the transfer it had begun" grep -q '^resuming ' "$E2E_WORK/send3.out"
check "the receiver says done" wait "$RECV_PID"
check "the file is exact" exact
check "only the rest was sent again" rest_only "$rx0"
check "no .part is left" test -z "$(find "$dl" -name '*.part')"
cp "$E2E_WORK"/*.out "$E2E_OUT/" 2>/dev/null
((failed == 0))
