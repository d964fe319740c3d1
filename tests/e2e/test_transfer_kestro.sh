#!/usr/bin/env bash
# A Kestro that takes files from a verified computer without asking
# ([extra] acceptverified=1, the sender's pin marked verified), a link peer
# without a window sending (klink), a peer of the base protocol beside them.
# A file and a folder tree arrive byte for byte in the download folder set
# in the settings; hostile offers write nothing outside it and Kestro goes on
# answering; kill -9 of Kestro part way, then a new start: the transfer
# resumes and the file is exact; the Transfers window shows it coming; the
# base peer sees nothing of it.
set -uo pipefail
source "${KESTRO_E2E_LIB:-$(dirname "$0")/lib}/subnet.sh"
source "${KESTRO_E2E_LIB:-$(dirname "$0")/lib}/ui.sh"
source "${KESTRO_E2E_LIB:-$(dirname "$0")/lib}/checks.sh"
source "${KESTRO_E2E_LIB:-$(dirname "$0")/lib}/link.sh"
source "${KESTRO_E2E_LIB:-$(dirname "$0")/lib}/transfer.sh"
[ -x "$KPEER_BIN" ] || e2e_skip "no test peer at $KPEER_BIN"
[ -x "$KLINK_BIN" ] || e2e_skip "no link peer at $KLINK_BIN"
command -v tc >/dev/null || e2e_skip "no tc"

subnet_up 4
xvfb_up
rx0=$(rx_bytes 3)
base_out=$E2E_WORK/base.out
bg_in_host 3 "$base_out" "$KPEER_BIN" listen --timeout 600
base_pid=$BG_PID

box=$E2E_WORK/box
dl=$box/downloads
outside=$box/outside
mkdir -p "$dl" "$outside"
ln -s "$outside" "$dl/link"
kestro_transfer_prepare 1 "$dl" 1
pin_verified "$(link_folder 1)" bravo "$(klink_fingerprint_of "$E2E_WORK/bravo")"
kestro_spawn 1
kestro_wait_window 1

src=$E2E_WORK/src
mkdir -p "$src"
marker="kestro-transfer-marker-$$"
{
    printf '%s\n' "$marker"
    head -c $((2 * 1024 * 1024)) /dev/urandom
} >"$src/report.bin"
random_tree "$src/photos" 120 0 70000
mkdir -p "$src/photos/empty"

send() { # OUT ARGS...: klink bravo in host 2 sends to host1
    local out=$1
    shift
    in_host 2 "$KLINK_BIN" send-files --name bravo --folder "$E2E_WORK/bravo" --broadcast "$SUBNET_BCAST" \
        --timeout 120 --answer-timeout 20 "$@" >"$out" 2>&1
}
answers() { kpeer_in_host 4 probe --to "$(host_addr 1)" --timeout 2 >/dev/null; }

# --- a file and a tree, taken without asking ---------------------------------------
check "a file is taken without asking and the sender says done" send "$E2E_WORK/send1.out" host1 "$src/report.bin"
check "it arrived byte for byte" cmp "$src/report.bin" "$dl/report.bin"
check "a folder tree is taken and the sender says done" send "$E2E_WORK/send2.out" host1 "$src/photos"
check "it arrived byte for byte, empty folder included" same_tree "$src/photos" "$dl/photos"
check "no .part is left" test -z "$(find "$dl" -name '*.part')"
check "Kestro answers who-is-there" answers

# --- hostile offers ------------------------------------------------------------------
touch "$E2E_WORK/before"
sleep 1.1
: >"$E2E_OUT/offers.txt"
# Kestro knows bravo's key: each offer goes straight to it, without waiting
# to hear it again (who-is-there from one address is answered a few times a
# second at most).
ANSWER=
for c in dotdot dotdot-inner absolute control nul backslash deep deep-listed duplicate count-lie size-overflow; do
    ANSWER=$(in_host 2 "$KLINK_BIN" offer-raw --name bravo --folder "$E2E_WORK/bravo" --to host1 \
        --at "$(host_addr 1)" --broadcast "$SUBNET_BCAST" --timeout 30 --case "$c" --target "$box/absolute-escape" 2>&1)
    printf '== %s\n%s\n' "$c" "$ANSWER" >>"$E2E_OUT/offers.txt"
    check "offer $c is not accepted" bash -c 'grep -q "^offered " <<<"$1" && ! grep -q "^got ACCEPT" <<<"$1"' _ "$ANSWER"
done
ANSWER=$(in_host 2 "$KLINK_BIN" offer-raw --name bravo --folder "$E2E_WORK/bravo" --to host1 \
    --at "$(host_addr 1)" --broadcast "$SUBNET_BCAST" --timeout 30 --case symlink 2>&1)
printf '== symlink\n%s\n' "$ANSWER" >>"$E2E_OUT/offers.txt"
check "nothing arrived through the planted symlink" test -z "$(find "$outside" -mindepth 1)"
check "the symlink is still the planted one" test "$(readlink "$dl/link")" = "$outside"
check "nothing was written outside the download folder" test ! -e "$box/absolute-escape" -a \
    -z "$(find "$box" -newer "$E2E_WORK/before" -type f ! -path "$dl/*")"
check "Kestro lives and answers who-is-there" answers

# --- kill -9 of Kestro part way -------------------------------------------------------
throttle 2 80mbit || e2e_skip "no tbf queue here"
random_file "$src/big.bin" 40
size=$(stat -c %s "$src/big.bin")
bg_in_host 2 "$E2E_WORK/send3.out" "$KLINK_BIN" send-files --name bravo --folder "$E2E_WORK/bravo" \
    --broadcast "$SUBNET_BCAST" --timeout 120 host1 "$src/big.bin"
send_pid=$BG_PID
# The Transfers window (Ctrl+T) shows the file coming: two pictures of it a
# second apart differ.
_begun() { (($(part_bytes "$dl") > 0)); }
shows_progress() {
    local w
    wait_until 20 _begun || return 1
    ui_click "${KWIN[1]}" 286 "$UI_ENTRY_Y"
    xdotool key ctrl+t
    w=$(ui_wait_window "${KPID[1]}" '^Transfers$' 5) || { e2e_log "no Transfers window"; return 1; }
    xdotool windowmove "$w" 620 0
    sleep 0.3
    import -window "$w" "$E2E_OUT/transfers-1.png" && sleep 1 && import -window "$w" "$E2E_OUT/transfers-2.png" || return 1
    local differ
    differ=$(compare -metric AE "$E2E_OUT/transfers-1.png" "$E2E_OUT/transfers-2.png" null: 2>&1)
    ((${differ%% *} > 0)) || { e2e_log "the Transfers window did not change in a second"; return 1; }
}
check "the Transfers window shows the file coming" shows_progress
AT=0
want=$(((20 + RANDOM % 61) * size / 100))
_past() { AT=$(part_bytes "$dl") && ((AT >= want)); }
check "the file arrives part way" wait_until 60 _past
kill -KILL "${KPID[1]}"
wait "${KPID[1]}" 2>/dev/null
AT=$(part_bytes "$dl")
e2e_log "Kestro killed at $AT of $size bytes"
check "no file under the final name while it is cut" test ! -e "$dl/big.bin"
rx1=$(rx_bytes 1)
kestro_spawn 1
kestro_wait_window 1
check "the sender says done once Kestro is back" wait "$send_pid"
check "the file is exact" cmp "$src/big.bin" "$dl/big.bin"
rest_only() {
    local got=$(($(rx_bytes 1) - rx1)) rest=$((size - AT))
    ((got < rest + size / 10)) || { e2e_log "$got bytes after the cut for the $rest left"; return 1; }
}
check "only the rest was sent again" rest_only
screenshot "transfer-kestro"

# --- what the base peer saw -----------------------------------------------------------
kill -TERM "$base_pid"
wait "$base_pid" 2>/dev/null
cp "$base_out" "$E2E_OUT/base-peer.txt"
cp "$E2E_WORK"/*.out "$E2E_OUT/" 2>/dev/null
check "the base peer got nothing but presence and announcements" \
    bash -c '[ -z "$(grep -vE "^kind=(4|7|8|255|75) " "$1")" ]' _ "$base_out"
check "no byte of the files reached it" bash -c '! grep -qF "$1" "$2"' _ "$marker" "$base_out"
check "host 3 received under 1 MB in all" test $(($(rx_bytes 3) - rx0)) -lt 1000000
((failed == 0))
