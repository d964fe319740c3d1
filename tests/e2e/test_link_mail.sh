#!/usr/bin/env bash
# Two Kestro with the link on and a peer of the base protocol (kpeer) on one
# subnet. Mail between the two Kestro goes over the link and the sender reads
# "Delivered to NAME"; the base peer chats and mails with both as before, and
# of the link it sees nothing but announcements (kind 75), whole records it
# drops, each right after a join or an answer of the same sender.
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
base_out=$E2E_WORK/base.out
bg_in_host 3 "$base_out" "$KPEER_BIN" answer --name base --to "$SUBNET_BCAST" --timeout 600
base_pid=$BG_PID

lists_all() {
    local got want=$'base\nhost1\nhost2' slot=$1
    _la() { got=$(ui_peer_column "${KWIN[slot]}" name | sort) && [ "$got" = "$want" ]; }
    wait_until 15 _la || { e2e_log "host$1 lists: $got"; return 1; }
}
for i in 1 2; do check "host$i lists host1, host2 and the base peer" lists_all "$i"; done

# --- link mail both ways ---------------------------------------------------
text1="over the link $$ grüße"
check "host1 mails host2 by dragging its row" ui_mail 1 host2 "$text1"
check "host1 reads \"Delivered to host2\"" wait_status 1 "Delivered to host2" 20
entry_of() { # FROM TO TEXT: the entry as a mail of the base protocol stores it
    printf 'FROM : %s\r\n--------\r\nHi, %s\r\n\r\n%s\r\n---------\r\n\r\n\r\n' "$1" "$2" "$3"
}
stored_as_base_mail() { # SLOT FROM TO TEXT: messages.txt is exactly that one entry
    local box from=$2 to=$3 text=$4
    box=$(kestro_mailbox "$1")
    _sb() { cmp -s "$box" <(entry_of "$from" "$to" "$text"); }
    wait_until 5 _sb || { e2e_log "messages.txt of host$1:"$'\n'"$(od -c "$box" | head -n 20)"; return 1; }
}
check "host2 stores it in messages.txt as a mail of the base protocol" stored_as_base_mail 2 host1 host2 "$text1"
check "host2 shows \"You have new mail from host1\"" notice_is 2 "You have new mail from host1"

text2="the answer $$"
check "host2 mails host1" ui_mail 2 host1 "$text2"
check "host2 reads \"Delivered to host1\"" wait_status 2 "Delivered to host1" 20
check "host1 stores it" stored_as_base_mail 1 host2 host1 "$text2"
check "host1 shows \"You have new mail from host2\"" notice_is 1 "You have new mail from host2"

# --- both read the same short code; "Codes match" marks the key verified -----
details_of() { # SLOT NAME: Peer details' lines, the box closed again
    local d
    d=$(ui_peer_details "$1" "$2") || return 1
    ui_close_details "$1"
    printf '%s\n' "$d"
}
d12=$(details_of 1 host2)
d21=$(details_of 2 host1)
cp <(printf '%s\n--\n%s\n' "$d12" "$d21") "$E2E_OUT/peer-details.txt"
shows_link_peer() { # DETAILS NAME ADDRESS
    grep -qxF "Name: $2" <<<"$1" && grep -qxF "Address: $3" <<<"$1" && grep -qxF "Kestro link: yes" <<<"$1" &&
        grep -qxF "Key: pinned" <<<"$1" && grep -qxF "Status: here" <<<"$1" || { e2e_log "details: $1"; return 1; }
}
check "host1's Peer details of host2: name, address, link, pinned, here" shows_link_peer "$d12" host2 "$(host_addr 2)"
check "host2's Peer details of host1: the same of host1" shows_link_peer "$d21" host1 "$(host_addr 1)"
code12=$(sed -n 's/^Short code: //p' <<<"$d12")
code21=$(sed -n 's/^Short code: //p' <<<"$d21")
expected_code=$(klink_in_host 1 code --folder "$(link_folder 1)" --with "$(link_fingerprint 2)")
check "both show the same short code of six groups of five digits" \
    bash -c '[[ $1 =~ ^[0-9]{5}( [0-9]{5}){5}$ ]] && [ "$1" = "$2" ]' _ "$code12" "$code21"
check "it is the code of both certificates' fingerprints" test "$code12" = "$expected_code"
verify() {
    ui_peer_details 1 host2 >/dev/null || return 1
    xdotool key alt+m # "Codes match"
    sleep 0.5
    local d
    d=$(ui_read "$PD_WIN" 60 20 | tr -d '\r')
    ui_close_details 1
    grep -qxF "Key: verified" <<<"$d" || { e2e_log "details: $d"; return 1; }
}
check "\"Codes match\" turns host1's \"Key: pinned\" into \"Key: verified\"" verify
check "host2's pin is its own: it still says \"Key: pinned\"" bash -c 'grep -qxF "Key: pinned" <<<"$1"' _ "$(details_of 2 host1)"

# --- the base peer chats and mails with both --------------------------------
: >"$(kestro_mailbox 1)"
: >"$(kestro_mailbox 2)"
chat="chat from base $$"
kpeer_in_host 3 send chat --to "$SUBNET_BCAST" --name base --text "$chat"
pool_has_chat() { ui_pool "${KWIN[$1]}" | grep -qxF -- "<base> $chat"; }
for i in 1 2; do check "host$i shows the base peer's chat line" wait_until 10 pool_has_chat "$i"; done
chat_back="chat from host1 $$"
ui_chat "${KWIN[1]}" "$chat_back"
base_got() { # KIND FROM TEXT: the base peer received that record
    grep -qF "kind=$1 from=$2 name=host${2##*.} " "$base_out" && grep -F "kind=$1 from=$2 " "$base_out" | grep -qF -- "$3"
}
check "the base peer gets host1's chat line" wait_until 10 base_got 3 "$(host_addr 1)" "text=$chat_back"
for i in 1 2; do
    kpeer_in_host 3 send mail --to "$(host_addr "$i")" --name base --text "mail from base to host$i"
    check "host$i stores the base peer's mail" wait_until 10 \
        cmp -s "$(kestro_mailbox "$i")" <(printf 'FROM : base\r\n--------\r\nmail from base to host%s\r\n---------\r\n\r\n\r\n' "$i")
    check "host$i shows \"You have new mail from base\"" notice_is "$i" "You have new mail from base"
done
base_details() {
    local d
    d=$(details_of 1 base) || return 1
    [ "$d" = "Name: base"$'\n'"Address: $(host_addr 3)"$'\n'"Kestro link: no" ] || { e2e_log "details: $d"; return 1; }
}
check "Peer details of the base peer: name, address, \"Kestro link: no\" and nothing of keys" base_details
to_base="to the base peer $$"
check "host1 mails the base peer by dragging its row" ui_mail 1 base "$to_base"
check "the base peer gets it as a mail of the base protocol" wait_until 10 base_got 0 "$(host_addr 1)" "$to_base"

# --- what the base peer saw of the link --------------------------------------
sleep 35 # a heartbeat of each Kestro has passed
kill -TERM "$base_pid"
wait "$base_pid" 2>/dev/null
cp "$base_out" "$E2E_OUT/base-peer.txt"
only_known_kinds() {
    local other
    other=$(grep -vE '^kind=(0|3|4|7|8|255|75) ' "$base_out")
    [ -z "$other" ] || { e2e_log "other kinds:"$'\n'"$other"; return 1; }
}
check "the base peer receives no kinds but the base protocol's and 75" only_known_kinds
announcements_whole() {
    local n bad
    n=$(grep -c '^kind=75 ' "$base_out")
    bad=$(grep '^kind=75 ' "$base_out" | grep -vE '^kind=75 from=[0-9.]+ name=host[12] textlen=89 text=link=1 port=26260 sha256=[0-9a-f]{64} announcement=valid$')
    ((n > 0)) && [ -z "$bad" ] || { e2e_log "$n announcements; not whole:"$'\n'"$bad"; return 1; }
}
check "each announcement it got is a whole record naming port 26260 and a fingerprint" announcements_whole
# An announcement goes with a join or an answer; the heartbeats go to link peers only.
announce_follows_presence() {
    awk '{ split($2, f, "="); k = substr($1, 6) }
         k == 75 && last[f[2]] != 7 && last[f[2]] != 8 { bad++; print "unpaired: " $0 > "/dev/stderr" }
         { last[f[2]] = k }
         END { exit bad > 0 }' "$base_out"
}
check "each announcement follows a join or a here of the same sender" announce_follows_presence
fingerprint_is_own() { # I: the announcements of host I name its certificate
    local fp
    fp=$(link_fingerprint "$1") || return 1
    grep "^kind=75 from=$(host_addr "$1") " "$base_out" | grep -qF "sha256=$fp "
}
for i in 1 2; do check "host$i announces the fingerprint of its own certificate" fingerprint_is_own "$i"; done

for i in 1 2; do screenshot_window "${KWIN[i]}" "link-mail-host$i"; done
((failed == 0))
