#!/usr/bin/env bash
# A real kestro killed (SIGKILL) at random moments while a burst of mail
# arrives: every time, "messages.txt" holds a byte prefix of the entries sent
# (whole entries, the last one possibly cut short) after what was there
# before; the next run starts its first entry on a line of its own and
# leaves the cut entry as it is.
#
# Environment: KESTRO_BUILD, KESTRO_E2E_OUT, KESTRO_E2E_LIB (see test_program.sh).
set -uo pipefail

if [ ! -x "${KESTRO_BUILD:-}/kestro" ]; then
    echo "SKIP: no kestro program at ${KESTRO_BUILD:-<KESTRO_BUILD unset>}/kestro"
    exit 77 # CTest: skipped
fi
lib=${KESTRO_E2E_LIB:-$(cd "$(dirname "$0")" && pwd)/lib}
# shellcheck source=lib/subnet.sh
source "$lib/subnet.sh"
# shellcheck source=lib/checks.sh
source "$lib/checks.sh"
[ -x "$KPEER_BIN" ] || e2e_skip "no test peer at $KPEER_BIN"

ROUNDS=${ROUNDS:-6}
MAILS=2000

subnet_up 2
xvfb_up
k=$(host_addr 1)
mailbox=$(kestro_mailbox 1)

# entries PREFIX FIRST LAST: the bytes kestro stores for those mails of a burst.
entries() {
    awk -v p="$1" -v a="$2" -v b="$3" 'BEGIN {
        for (i = a; i <= b; i++) printf "FROM : killer\r\n--------\r\n%s%05d\r\n---------\r\n\r\n\r\n", p, i
    }'
}
old="FROM : before\r\n--------\r\nkept\r\n---------\r\n\r\n\r\n"

for ((round = 1; round <= ROUNDS; round++)); do
    kestro_prepare 1
    printf "$old" >"$mailbox"
    kestro_spawn 1
    kestro_wait_window 1
    bg_in_host 2 "$E2E_WORK/burst$round.out" "$KPEER_BIN" burst --to "$k" --count "$MAILS" --mail --name killer \
        --prefix "r$round-" --pace-us 500
    burst=$BG_PID
    sleep "0.$((RANDOM % 700 + 200))"
    kill -KILL "${KPID[1]}"
    wait "${KPID[1]}" 2>/dev/null
    wait "$burst" 2>/dev/null
    { printf "$old"; entries "r$round-" 1 "$MAILS"; } >"$E2E_WORK/sent"
    size=$(stat -c %s "$mailbox")
    got=$(grep -c '^FROM : killer' "$mailbox")
    e2e_log "round $round: killed with $got mails stored ($size bytes)"
    check "round $round: the file is the old mail and a prefix of what was sent" \
        cmp -s -n "$size" "$mailbox" "$E2E_WORK/sent"
    cp "$mailbox" "$E2E_WORK/killed"

    # The next run: one more mail goes after what is there, cut entry or not.
    kestro_spawn 1
    kestro_wait_window 1
    in_host 2 "$KPEER_BIN" send mail --to "$k" --name after --text "next run"
    next_stored() { grep -q '^next run' "$mailbox"; }
    check "round $round: the next run stores its mail" wait_until 10 next_stored
    kill -KILL "${KPID[1]}"
    wait "${KPID[1]}" 2>/dev/null
    tail_bytes=$(tail -c 1 "$E2E_WORK/killed" | od -An -c | tr -d ' ')
    { cat "$E2E_WORK/killed"
      case $tail_bytes in '\n' | '\r') ;; *) printf '\r\n' ;; esac
      printf 'FROM : after\r\n--------\r\nnext run\r\n---------\r\n\r\n\r\n'; } >"$E2E_WORK/expected"
    check "round $round: what the killed run left is untouched, the new entry on a line of its own" \
        cmp -s "$mailbox" "$E2E_WORK/expected"
done

((failed == 0)) || exit 1
