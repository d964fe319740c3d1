#!/usr/bin/env bash
# A link peer killed with SIGKILL: mail to it waits in the sender's outbox,
# the sender says so, keeps it across its own restart, and delivers it once
# the peer runs again, exactly once: also when the acknowledgement was lost
# and the sender sends it again, and after both start again.
set -uo pipefail
source "${KESTRO_E2E_LIB:-$(dirname "$0")/lib}/subnet.sh"
source "${KESTRO_E2E_LIB:-$(dirname "$0")/lib}/ui.sh"
source "${KESTRO_E2E_LIB:-$(dirname "$0")/lib}/checks.sh"
source "${KESTRO_E2E_LIB:-$(dirname "$0")/lib}/link.sh"

subnet_up 2
xvfb_up
kestro_link_up 1
kestro_link_up 2
lists_both() {
    local got
    _lb() { got=$(ui_peer_column "${KWIN[1]}" name | sort | tr '\n' ' ') && [ "$got" = "host1 host2 " ]; }
    wait_until 15 _lb || { e2e_log "host1 lists: $got"; return 1; }
}
check "host1 lists host2" lists_both
check "a first mail is delivered (both keys pinned)" ui_mail 1 host2 "first $$"
check "host1 reads \"Delivered to host2\"" wait_status 1 "Delivered to host2" 20

kill -KILL "${KPID[2]}"
wait "${KPID[2]}" 2>/dev/null
e2e_log "host2 killed"
away="while away $$"
check "host1 mails host2, still listed" ui_mail 1 host2 "$away"
check "host1 says the mail waits in the outbox" \
    wait_status 1 "host2 does not answer; the mail waits in the outbox and goes when host2 is back." 30
copies() { grep -cxF -- "$away"$'\r' "$(kestro_mailbox 2)"; }
check "host2 has not got it" test "$(copies)" = 0
# The outbox is on disk: host1 starts again while host2 is away. Its file
# as it is now is kept aside, for the lost acknowledgement below.
outbox=$(link_folder 1)/outbox
kestro_stop 1
check "host1's outbox file holds the mail" grep -qF -- "$away" "$outbox"
cp -a "$outbox" "$E2E_WORK/outbox.saved"
kestro_spawn 1
kestro_wait_window 1

kestro_spawn 2
kestro_wait_window 2
check "host2, back, gets it: host1 reads \"Delivered to host2\"" wait_status 1 "Delivered to host2" 60
check "host2 stores it once" test "$(copies)" = 1

# An acknowledgement lost: host1 ends before it learns of it (its outbox as
# it was), starts again and sends the mail again. host2 acknowledges it
# again without storing it twice.
kestro_stop 1
cp -a "$E2E_WORK/outbox.saved" "$outbox"
kestro_spawn 1
kestro_wait_window 1
check "sent again after a lost acknowledgement: host1 reads \"Delivered to host2\"" \
    wait_status 1 "Delivered to host2" 60
check "host2 still has it once" test "$(copies)" = 1

# Nothing is sent again: not on the retries, not when either side starts again.
kestro_stop 1
kestro_spawn 1
kestro_wait_window 1
kill -KILL "${KPID[2]}"
wait "${KPID[2]}" 2>/dev/null
kestro_spawn 2
kestro_wait_window 2
sleep 25 # two retry periods and the announcements of both starts
check "after both start again host2 still has it once" test "$(copies)" = 1
check "host2 has the first mail once" test "$(grep -cxF -- "first $$"$'\r' "$(kestro_mailbox 2)")" = 1
((failed == 0))
