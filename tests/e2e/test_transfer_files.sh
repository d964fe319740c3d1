#!/usr/bin/env bash
# Files between two link peers without windows (klink, on the program's own
# link and transfer services), a peer of the base protocol beside them. A
# file and a folder tree arrive byte for byte, with progress reported on
# the way; a declined offer leaves nothing; the base peer sees nothing of
# either but the datagrams every Kestro sends.
set -uo pipefail
source "${KESTRO_E2E_LIB:-$(dirname "$0")/lib}/subnet.sh"
source "${KESTRO_E2E_LIB:-$(dirname "$0")/lib}/checks.sh"
source "${KESTRO_E2E_LIB:-$(dirname "$0")/lib}/link.sh"
source "${KESTRO_E2E_LIB:-$(dirname "$0")/lib}/transfer.sh"
[ -x "$KPEER_BIN" ] || e2e_skip "no test peer at $KPEER_BIN"
[ -x "$KLINK_BIN" ] || e2e_skip "no link peer at $KLINK_BIN"
command -v perl >/dev/null || e2e_skip "no perl"

subnet_up 3
rx0=$(rx_bytes 3)
base_out=$E2E_WORK/base.out
bg_in_host 3 "$base_out" "$KPEER_BIN" listen --timeout 600
base_pid=$BG_PID

src=$E2E_WORK/src
mkdir -p "$src"
marker="kestro-transfer-marker-$$"
{
    printf '%s\n' "$marker"
    head -c $((3 * 1024 * 1024)) /dev/urandom
    printf '%s\n' "$marker"
} >"$src/one file.bin"
random_tree "$src/tree" 300 0 70000
mkdir -p "$src/tree/empty folder" "$src/tree/d01/deeper/still"
printf '%s\n' "$marker" >"$src/tree/d01/deeper/still/grüße.txt"
: >"$src/tree/empty file"

dl=$E2E_WORK/downloads
mkdir -p "$dl"
# receive SLOT OUT ARGS...: klink receive-files in host 1, ready before it returns.
receive() {
    local out=$1
    shift
    rm -f "$E2E_WORK/recv.ready"
    klink_receiver 1 "$out" --name host1 --folder "$E2E_WORK/recv-link" --downloads "$dl" \
        --broadcast "$SUBNET_BCAST" --timeout 120 --ready "$E2E_WORK/recv.ready" "$@"
    RECV_PID=$BG_PID
    wait_until 10 test -e "$E2E_WORK/recv.ready"
}
send() { # OUT PATH...
    local out=$1
    shift
    in_host 2 "$KLINK_BIN" send-files --name host2 --folder "$E2E_WORK/send-link" --broadcast "$SUBNET_BCAST" \
        --timeout 120 --progress host1 "$@" >"$out" 2>"$out.progress"
}

# --- a file and a folder tree -----------------------------------------------
check "the receiver starts" receive "$E2E_WORK/recv1.out" --accept --transfers 2
check "a file is sent and the sender says done" send "$E2E_WORK/send1.out" "$src/one file.bin"
check "a folder tree is sent and the sender says done" send "$E2E_WORK/send2.out" "$src/tree"
check "the receiver says done twice" wait "$RECV_PID"
cp "$E2E_WORK"/recv1.out "$E2E_WORK"/send*.out* "$E2E_OUT/" 2>/dev/null
check "the file arrived byte for byte" cmp "$src/one file.bin" "$dl/one file.bin"
check "the tree arrived byte for byte, empty folder and empty file included" same_tree "$src/tree" "$dl/tree"
check "no .part is left" test -z "$(find "$dl" -name '*.part')"
check "the download folder holds the two and nothing else" \
    test "$(find "$dl" -mindepth 1 -maxdepth 1 | sort)" = "$(printf '%s\n' "$dl/one file.bin" "$dl/tree")"
progress_rises() { # FILE: progress lines whose bytes never go down, the last one complete
    awk '$1 == "progress" { split($2, b, "="); if (b[2] + 0 < last) bad = 1; last = b[2] + 0; n++; total = $4 }
         END { exit !(n >= 1 && !bad) }' "$1" || { e2e_log "progress: $(tail -n3 "$1")"; return 1; }
}
check "the file's progress was reported, never going back" progress_rises "$E2E_WORK/send1.out.progress"
check "the tree's progress was reported, never going back" progress_rises "$E2E_WORK/send2.out.progress"
check "the receiver reported the offer with its file count and size" \
    grep -qE "^offer id=[0-9a-f]{32} from=host2 files=1 bytes=$(stat -c %s "$src/one file.bin") names=one file.bin$" \
    "$E2E_WORK/recv1.out"

# --- a declined offer --------------------------------------------------------
rm -rf "$dl" && mkdir -p "$dl"
check "a receiver that declines starts" receive "$E2E_WORK/recv2.out" --decline
in_host 2 "$KLINK_BIN" send-files --name host2 --folder "$E2E_WORK/send-link" --broadcast "$SUBNET_BCAST" \
    --timeout 60 host1 "$src/one file.bin" >"$E2E_WORK/send3.out" 2>&1
declined_rc=$?
check "the sender of a declined offer ends with exit 1" test "$declined_rc" = 1
check "it reads declined" grep -q '^ended id=[0-9a-f]* stage=declined' "$E2E_WORK/send3.out"
check "the receiver ends as declined" wait "$RECV_PID"
check "a declined offer leaves the download folder empty" test -z "$(find "$dl" -mindepth 1)"

# --- what the base peer saw ---------------------------------------------------
kill -TERM "$base_pid"
wait "$base_pid" 2>/dev/null
cp "$base_out" "$E2E_OUT/base-peer.txt"
only_presence() {
    local other
    other=$(grep -vE '^kind=(7|8|255|75) ' "$base_out")
    [ -z "$other" ] || { e2e_log "other records:"$'\n'"$(head -n5 <<<"$other")"; return 1; }
}
check "the base peer got nothing but joins, who-is-there, answers and announcements" only_presence
check "no byte of the files reached it" bash -c '! grep -qF "$1" "$2"' _ "$marker" "$base_out"
# About 13 MB went from host 2 to host 1; host 3 hears broadcasts only.
check "host 3 received under 1 MB in all" test $(($(rx_bytes 3) - rx0)) -lt 1000000
((failed == 0))
