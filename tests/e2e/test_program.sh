#!/usr/bin/env bash
# One real kestro and one test peer on a virtual subnet of the test's own:
# the peer sees kestro join and ask who is there, asks itself and gets its
# answer, sends a chat line (it shows in the pool) and a mail (stored in
# "messages.txt" as it arrives, announced by a notice); then kestro gets
# SIGTERM, the peer sees it leave, and the mailbox still holds the mail.
# Prints the time from start to the join datagram.
#
# Environment: KESTRO_BUILD (build folder holding kestro and kpeer),
# KESTRO_E2E_OUT (screenshots and logs), KESTRO_E2E_LIB (the shared helpers).
set -uo pipefail

if [ ! -x "${KESTRO_BUILD:-}/kestro" ]; then
    echo "SKIP: no kestro program at ${KESTRO_BUILD:-<KESTRO_BUILD unset>}/kestro"
    exit 77 # CTest: skipped
fi
lib=${KESTRO_E2E_LIB:-$(cd "$(dirname "$0")" && pwd)/lib}
# shellcheck source=lib/subnet.sh
source "$lib/subnet.sh"
# shellcheck source=lib/ui.sh
source "$lib/ui.sh"
# shellcheck source=lib/checks.sh
source "$lib/checks.sh"
[ -x "$KPEER_BIN" ] || e2e_skip "no test peer at $KPEER_BIN"

subnet_up 2
xvfb_up
k=$(host_addr 1) # kestro
p=$(host_addr 2) # the peer

# The peer listens on port 260 for the whole run; its own sends then go out
# from another port, and whatever kestro sends to it lands here.
heard=$E2E_WORK/peer-heard.txt
bg_in_host 2 "$heard" "$KPEER_BIN" listen --timeout 120 --stamp --ready "$E2E_WORK/peer-ready"
wait_until 10 test -e "$E2E_WORK/peer-ready" || e2e_fail "the peer did not start"

# heard_from KIND NAME: the peer heard that kind from kestro's address with that name.
heard_from() { grep -q "kind=$1 from=$k name=$2 " "$heard"; }
heard_count() { grep -c "kind=$1 from=$k name=$2 " "$heard"; }

kestro_prepare 1 host1 "$SUBNET_BCAST" 0
mailbox=$(kestro_mailbox 1)
start=$EPOCHREALTIME
kestro_spawn 1
kestro_wait_window 1

check "the peer hears kestro join" wait_until 10 heard_from 8 host1
check "the peer hears kestro ask who is there" wait_until 10 heard_from 255 host1
if heard_from 8 host1; then
    joined=$(grep -m1 "kind=8 from=$k name=host1 " "$heard" | sed 's/^t=\([0-9.]*\) .*/\1/')
    e2e_log "start-up to the join datagram: $(awk -v a="$start" -v b="$joined" 'BEGIN { printf "%.0f ms", (b - a) * 1000 }')"
fi

# The peer asks; kestro answers to the asker's address.
in_host 2 "$KPEER_BIN" send enum --to "$SUBNET_BCAST" --name peer2
check "kestro answers the peer's who-is-there with here" wait_until 10 heard_from 7 host1

# The peer joins: kestro lists it beside itself (its own join came back to it).
in_host 2 "$KPEER_BIN" send join --to "$SUBNET_BCAST" --name peer2
lists_both() { [ "$(ui_peer_rows "${KWIN[1]}" | sort)" = "$(printf 'host1\t%s\npeer2\t%s' "$k" "$p")" ]; }
check "kestro lists itself and the peer with their addresses" wait_until 10 lists_both

# A chat line from the peer shows once in the pool.
line="hello from peer2 $$"
in_host 2 "$KPEER_BIN" send chat --to "$SUBNET_BCAST" --name peer2 --text "$line"
pool_has_line() { [ "$(ui_pool "${KWIN[1]}" | grep -cxF -- "<peer2> $line")" = 1 ]; }
check "the chat line shows in the pool" wait_until 10 pool_has_line

# A mail to kestro is in the file as soon as it has arrived, and announced.
mail_text="mail for host1 $$"
entry=$(printf 'FROM : peer2\r\n--------\r\n%s\r\n---------\r\n\r\n\r\n' "$mail_text")
mailbox_holds_mail() { [ "$(cat "$mailbox" 2>/dev/null)" = "$entry" ]; }
in_host 2 "$KPEER_BIN" send mail --to "$k" --name peer2 --text "$mail_text"
check "the mail is in messages.txt as soon as it arrives" wait_until 10 mailbox_holds_mail
notice_shows() { [ "$(windows_of "${KPID[1]}" '^Kestro$' | wc -l)" -ge 2 ]; }
check "a notice announces the mail" wait_until 10 notice_shows
screenshot program-mail-notice

# The end of the session: SIGTERM, with the notice still open.
kestro_stop 1
check "kestro ended on SIGTERM" _gone "${KPID[1]}"
check "the peer hears kestro leave" wait_until 10 heard_from 4 host1
one_each() { [ "$(heard_count 8 host1)" = 1 ] && [ "$(heard_count 255 host1)" = 1 ] && [ "$(heard_count 4 host1)" = 1 ]; }
check "one join, one who-is-there and one leave" one_each
check "messages.txt still holds the mail after the end" mailbox_holds_mail

cp "$heard" "$E2E_OUT/peer-heard.txt" 2>/dev/null
((failed == 0)) || exit 1
