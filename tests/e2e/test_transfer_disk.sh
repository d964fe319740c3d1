#!/usr/bin/env bash
# A download folder on a small tmpfs (mounted in this test's own mount
# namespace), a receiver that accepts every offer (klink receive-files
# --accept). An offer that would leave less than the 64 MiB a receiver
# keeps free is refused before anything is written; a disk that fills up
# while a file arrives ends the transfer on both sides with words that say
# so, and no file appears under its final name.
set -uo pipefail
source "${KESTRO_E2E_LIB:-$(dirname "$0")/lib}/subnet.sh"
source "${KESTRO_E2E_LIB:-$(dirname "$0")/lib}/checks.sh"
source "${KESTRO_E2E_LIB:-$(dirname "$0")/lib}/link.sh"
source "${KESTRO_E2E_LIB:-$(dirname "$0")/lib}/transfer.sh"
[ -x "$KLINK_BIN" ] || e2e_skip "no link peer at $KLINK_BIN"
# The mounts below must stay in the mount namespace subnet.sh made for this run.
[ -n "${KESTRO_E2E_PRIVATE_TMP:-}" ] || e2e_skip "needs a mount namespace of its own (root, no E2E_KEEP)"

subnet_up 2
throttle 2 80mbit || e2e_skip "no tbf queue here"
disk=$E2E_WORK/disk
mkdir -p "$disk"
mount -t tmpfs -o size=80m kestro-e2e-small "$disk" || e2e_skip "cannot mount a tmpfs"
on_exit "umount '$disk'"
dl=$disk/downloads
mkdir -p "$dl"
random_file "$E2E_WORK/big.bin" 20
random_file "$E2E_WORK/fits.bin" 10

RECV_PID=
receive() { klink_accepting_receiver "$1" "$dl"; } # OUT
send() { # OUT FILE
    in_host 2 "$KLINK_BIN" send-files --name host2 --folder "$E2E_WORK/send-link" --broadcast "$SUBNET_BCAST" \
        --timeout 120 host1 "$2" >"$1" 2>&1
}
says_why() { # FILE: an "ended" line whose words speak of the disk
    local line
    line=$(grep '^ended ' "$1" | tail -n1)
    grep -qiE 'why=.*(space|full|disk)' <<<"$line" || { e2e_log "$1: ${line:-$(tail -n2 "$1")}"; return 1; }
}
receiver_ended() { # FILE: the receiver left, having told how the transfer ended
    wait "$RECV_PID"
    grep -q '^ended ' "$1" || { e2e_log "$1: $(tail -n2 "$1")"; return 1; }
}
ended_not_done() { # FILE: the sender ended without Done, with a reason
    grep -qE '^ended id=[0-9a-f]+ stage=[a-z]+ why=.+' "$1" || { e2e_log "$1: $(tail -n2 "$1")"; return 1; }
}

# --- more than the free space, offered -----------------------------------------
check "the receiver starts" receive "$E2E_WORK/recv1.out"
send "$E2E_WORK/send1.out" "$E2E_WORK/big.bin"
check "the sender of 20 MB for 80 MB of space does not end done" test $? = 1
check "it says why" ended_not_done "$E2E_WORK/send1.out"
check "the receiver ends the transfer" receiver_ended "$E2E_WORK/recv1.out"
check "the receiver's words speak of the space" says_why "$E2E_WORK/recv1.out"
check "nothing was written" test -z "$(find "$dl" -mindepth 1)"

# --- the disk fills while the file arrives --------------------------------------
check "the receiver starts again" receive "$E2E_WORK/recv2.out"
bg_in_host 2 "$E2E_WORK/send2.out" "$KLINK_BIN" send-files --name host2 --folder "$E2E_WORK/send-link" \
    --broadcast "$SUBNET_BCAST" --timeout 120 host1 "$E2E_WORK/fits.bin"
send_pid=$BG_PID
_arriving() { (($(part_bytes "$dl") > 1000000)); }
check "10 MB for 80 MB of space are taken and arrive" wait_until 30 _arriving
# Someone else fills the disk.
head -c $((80 * 1024 * 1024)) /dev/urandom >"$disk/filler" 2>/dev/null
wait "$send_pid"
check "the sender does not end done" test $? = 1
check "it says why" ended_not_done "$E2E_WORK/send2.out"
check "the receiver ends the transfer" receiver_ended "$E2E_WORK/recv2.out"
check "the receiver's words speak of the disk" says_why "$E2E_WORK/recv2.out"
check "no file under the final name" test ! -e "$dl/fits.bin"
cp "$E2E_WORK"/*.out "$E2E_OUT/" 2>/dev/null
find "$dl" -printf '%y %s %p\n' >"$E2E_OUT/downloads.txt"
((failed == 0))
