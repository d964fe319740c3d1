#!/usr/bin/env bash
# Offers no Kestro would make, sent by hand over a real link channel (klink
# offer-raw) to a receiver that accepts every offer (klink receive-files
# --accept): names with "..", absolute paths, control characters, a NUL,
# backslashes, 10,000 levels of folders, counts and sizes that lie, and a
# well-formed offer into a download folder where a symlink to a folder
# outside it was planted. Nothing is written outside the download folder,
# no offer but the well-formed one is taken, and the receiver lives on.
set -uo pipefail
source "${KESTRO_E2E_LIB:-$(dirname "$0")/lib}/subnet.sh"
source "${KESTRO_E2E_LIB:-$(dirname "$0")/lib}/checks.sh"
source "${KESTRO_E2E_LIB:-$(dirname "$0")/lib}/link.sh"
source "${KESTRO_E2E_LIB:-$(dirname "$0")/lib}/transfer.sh"
[ -x "$KLINK_BIN" ] || e2e_skip "no link peer at $KLINK_BIN"

subnet_up 2
box=$E2E_WORK/box
dl=$box/downloads
outside=$box/outside
mkdir -p "$dl" "$outside"
ln -s "$outside" "$dl/link"
touch "$E2E_WORK/before"
sleep 1.1 # a write after this has a newer time than the marker, to the second at worst

rm -f "$E2E_WORK/recv.ready"
klink_receiver 1 "$E2E_WORK/recv.out" --name host1 --folder "$E2E_WORK/recv-link" --downloads "$dl" --accept \
    --transfers 1000 --broadcast "$SUBNET_BCAST" --timeout 300 --ready "$E2E_WORK/recv.ready"
recv_pid=$BG_PID
wait_until 10 test -e "$E2E_WORK/recv.ready" || e2e_fail "the receiver did not start"

# offer CASE: klink offer-raw's lines for that case (in ANSWER).
ANSWER=
offer() {
    ANSWER=$(in_host 2 "$KLINK_BIN" offer-raw --name host2 --folder "$E2E_WORK/send-link" --to host1 \
        --broadcast "$SUBNET_BCAST" --timeout 30 --case "$1" --target "$box/absolute-escape" 2>&1)
    local rc=$?
    printf '== %s\n%s\n' "$1" "$ANSWER" >>"$E2E_OUT/offers.txt"
    return "$rc"
}
refused() { # the channel was opened, the offer not accepted
    grep -q '^offered ' <<<"$ANSWER" && ! grep -q '^got ACCEPT' <<<"$ANSWER" ||
        { e2e_log "answer: $ANSWER"; return 1; }
}
: >"$E2E_OUT/offers.txt"
for c in dotdot dotdot-inner absolute control nul backslash dot deep deep-listed long-name duplicate count-lie \
    size-overflow; do
    check "offer $c: the channel opens" offer "$c"
    check "offer $c: not accepted" refused
    check "offer $c: the receiver lives on" kill -0 "$recv_pid"
done
check "nothing was written into the download folder but the planted link" \
    test "$(find "$dl" -mindepth 1)" = "$dl/link"

# A well-formed offer whose folder is named like the planted symlink: what
# arrives stays inside the download folder, nothing goes through the link.
check "offer symlink: the channel opens" offer symlink
check "nothing arrived in the folder the symlink points to" test -z "$(find "$outside" -mindepth 1)"
check "the symlink is still the planted one" test "$(readlink "$dl/link")" = "$outside"
check "the files arrived beside it, in a folder named anew" test "$(cat "$dl/link (1)/x" 2>/dev/null)" = hostile
inside_only() { # every file written since the start is below the download folder
    local stray
    stray=$(find "$box" "$E2E_WORK" -newer "$E2E_WORK/before" -type f ! -path "$dl/*" ! -path "$E2E_WORK/recv-link/*" \
        ! -path "$E2E_WORK/send-link/*" ! -name '*.out' ! -name '*.ready' ! -name 'xvfb.log' 2>/dev/null)
    [ -z "$stray" ] || { e2e_log "written outside: $stray"; return 1; }
}
check "no file was written outside the download folder" inside_only
check "no file escaped to the absolute path" test ! -e "$box/absolute-escape"
check "the receiver lives on" kill -0 "$recv_pid"
cp "$E2E_WORK/recv.out" "$E2E_OUT/" 2>/dev/null
find "$dl" -printf '%y %p\n' >"$E2E_OUT/downloads.txt"
((failed == 0))
