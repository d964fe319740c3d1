#!/usr/bin/env bash
# A hostile host on the subnet against two Kestro whose keys are pinned:
#  - mail of the base protocol under the pinned name, from the hostile host
#    and from the pinned peer's own address, is marked "(not verified)" in
#    its notice, and stored in the usual form;
#  - a man in the middle: the pinned peer is gone, the hostile host
#    announces the peer's name with the peer's real fingerprint and serves
#    the link with a key of its own. The channel is refused, the mail never
#    reaches it, Peer details say the key changed and further mail is not
#    sent.
set -uo pipefail
source "${KESTRO_E2E_LIB:-$(dirname "$0")/lib}/subnet.sh"
source "${KESTRO_E2E_LIB:-$(dirname "$0")/lib}/ui.sh"
source "${KESTRO_E2E_LIB:-$(dirname "$0")/lib}/checks.sh"
source "${KESTRO_E2E_LIB:-$(dirname "$0")/lib}/link.sh"
[ -x "$KPEER_BIN" ] || e2e_skip "no test peer at $KPEER_BIN"
[ -x "$KLINK_BIN" ] || e2e_skip "no link peer at $KLINK_BIN"

subnet_up 3
xvfb_up
kestro_link_up 1
kestro_link_up 2
lists_both() {
    local got
    _lb() { got=$(ui_peer_column "${KWIN[1]}" name | sort | tr '\n' ' ') && [ "$got" = "host1 host2 " ]; }
    wait_until 15 _lb || { e2e_log "host1 lists: $got"; return 1; }
}
check "host1 lists host2" lists_both
check "a first mail pins host2's key" ui_mail 1 host2 "first $$"
check "host1 reads \"Delivered to host2\"" wait_status 1 "Delivered to host2" 20
notice_is 2 "You have new mail from host1"
: >"$(kestro_mailbox 1)"

# --- forged mail of the base protocol under the pinned name --------------------
forged_cases=(
    "3|from the hostile host"
    "2|from host2's own address, outside the link"
)
for c in "${forged_cases[@]}"; do
    from=${c%%|*} what=${c#*|}
    text="forged $from $$"
    kpeer_in_host "$from" send mail --to "$(host_addr 1)" --name host2 --text "$text"
    check "mail under host2's name $what: \"(not verified)\"" \
        notice_is 1 "You have new mail from host2 (not verified)"
    stored_plain() {
        local box
        box=$(kestro_mailbox 1)
        tail -c "$(printf 'FROM : host2\r\n--------\r\n%s\r\n---------\r\n\r\n\r\n' "$text" | wc -c)" "$box" |
            cmp -s - <(printf 'FROM : host2\r\n--------\r\n%s\r\n---------\r\n\r\n\r\n' "$text")
    }
    check "mail under host2's name $what: stored in the usual form" stored_plain
done

# --- a man in the middle ---------------------------------------------------------
fp2=$(link_fingerprint 2)
check "host2's fingerprint is known" test -n "$fp2"
kill -KILL "${KPID[2]}"
wait "${KPID[2]}" 2>/dev/null
bg_in_host 3 "$E2E_WORK/mitm.out" "$KLINK_BIN" serve --name host2 --folder "$E2E_WORK/mitm" \
    --mailbox "$E2E_WORK/mitm.mail" --announce-fingerprint "$fp2" --broadcast "$SUBNET_BCAST" --timeout 600
mitm_up() { grep -q '^klink name=host2 ' "$E2E_WORK/mitm.out"; }
check "the man in the middle announces host2 with host2's fingerprint" wait_until 15 mitm_up
sleep 1
secret="the password is hunter2 $$"
check "host1 mails host2" ui_mail 1 host2 "$secret"
check "host1 refuses the channel: \"Refused host2 at $(host_addr 3): ...\"" wait_status 1 \
    "Refused host2 at $(host_addr 3): it showed another key than the one pinned for host2. See Peer details." 30
check "the man in the middle got no mail" test ! -s "$E2E_WORK/mitm.mail"
check "nothing of the mail crossed to it in the clear" bash -c "! grep -rqF 'hunter2' '$E2E_WORK/mitm.out'"
details=
key_changed() {
    details=$(ui_peer_details 1 host2) || return 1
    ui_close_details 1
    grep -qxF "Key: CHANGED" <<<"$details" || { e2e_log "Peer details:"$'\n'"$details"; return 1; }
}
check "Peer details of host2 say \"Key: CHANGED\"" key_changed
blocked="Not sent: host2's key has changed. See Peer details."
ui_mail_ok 1 host2 "again $$"
check "a further mail is refused with \"$blocked\"" notice_is 1 "$blocked"
check "the status line says so too" wait_status 1 "$blocked" 10
compose_kept() { [ -n "$(windows_of "${KPID[1]}" '^Send message to')" ]; }
check "the compose window keeps the mail" compose_kept
sleep 2
check "the man in the middle still got no mail" test ! -s "$E2E_WORK/mitm.mail"
screenshot_window "${KWIN[1]}" "link-forgery-host1"
((failed == 0))
