#!/usr/bin/env bash
# Three real instances on a virtual subnet, driven as a user would (xdotool)
# and read back as a user would (the clipboard; the peer list copies its
# current cell with ctrl+c, the status line is read from the selection a
# triple click makes). Screenshots go to $KESTRO_E2E_OUT.
set -uo pipefail
source "${KESTRO_E2E_LIB:-$(dirname "$0")/lib}/subnet.sh"
source "${KESTRO_E2E_LIB:-$(dirname "$0")/lib}/ui.sh"
source "${KESTRO_E2E_LIB:-$(dirname "$0")/lib}/checks.sh"

subnet_up 3
xvfb_up
for i in 1 2 3; do kestro_up "$i"; done
for i in 1 2 3; do addr[i]=$(host_addr "$i"); done

# --- every instance lists all three names and addresses ------------------
expected_rows=$(for i in 1 2 3; do printf 'host%d\t%s\n' "$i" "${addr[i]}"; done)
rows_of() { ui_peer_rows "${KWIN[$1]}" | sort; }
lists_all() {
    local i=$1 got
    _la() { got=$(rows_of "$i") && [ "$got" = "$expected_rows" ]; }
    wait_until 10 _la && return 0
    e2e_log "host$i lists:"$'\n'"$got"
    return 1
}
for i in 1 2 3; do check "host$i lists host1..host3 with their addresses" lists_all "$i"; done
own_first() { [ "$(ui_peer_column "${KWIN[$1]}" name | head -n1)" = "host$1" ]; }
for i in 1 2 3; do check "host$i's own row (its own join) comes first" own_first "$i"; done

# --- a chat line appears exactly once in every pool ----------------------
line="line from host1 $$ grüße"
ui_chat "${KWIN[1]}" "$line"
pool_has() { # SLOT TEXT COUNT: the pool holds TEXT as a whole line COUNT times
    local got
    got=$(ui_pool "${KWIN[$1]}" | grep -cxF -- "$2")
    [ "$got" = "$3" ]
}
chat_once() {
    wait_until 10 pool_has "$1" "<host1> $line" 1 || { e2e_log "pool of host$1:"$'\n'"$(ui_pool "${KWIN[$1]}")"; return 1; }
}
for i in 1 2 3; do check "the chat line reaches host$i exactly once" chat_once "$i"; done
entry_empty() {
    # ctrl+a, ctrl+c in an empty line copies nothing: type a marker first.
    ui_click "${KWIN[1]}" 286 "$UI_ENTRY_Y"
    xdotool key End
    ui_type "#"
    [ "$(ui_read "${KWIN[1]}" 286 "$UI_ENTRY_Y")" = "#" ] || return 1
    xdotool key BackSpace
}
check "the entry line is emptied after Enter" entry_empty

# --- mail by drag and drop reaches only its target ------------------------
row_of() { # SLOT NAME: the row number of NAME in that instance's peer list
    ui_peer_column "${KWIN[$1]}" name | grep -nxF -- "$2" | cut -d: -f1
}
mail_text="mail for host2 $$"
compose=
send_mail() {
    local row
    row=$(row_of 1 host2)
    [ -n "$row" ] || return 1
    ui_drag "${KWIN[1]}" "$UI_LIST_X_NAME" $((UI_LIST_ROW1_Y + (row - 1) * 18)) "$UI_DROP_X" "$UI_DROP_Y"
    compose=$(ui_wait_window "${KPID[1]}" '^Send message to ⁨host2⁩$') || return 1
    xdotool windowmove "$compose" 0 560
    # The greeting leaves the caret on the third line; a click below the text keeps it there.
    ui_click "$compose" 230 90
    ui_type "$mail_text"
    ui_click "$compose" 164 136 # OK
    _hidden() { [ -z "$(windows_of "${KPID[1]}" '^Send message to')" ]; }
    wait_until 5 _hidden
}
check "a peer row dragged onto \"Send message\" opens the compose window and OK sends" send_mail

notice_of() { # SLOT: the new-mail notice of that instance (a second window titled "Kestro")
    windows_of "${KPID[$1]}" '^Kestro$' | grep -vx "${KWIN[$1]}" | head -n1
}
notice=
announced() {
    _n() { notice=$(notice_of 2) && [ -n "$notice" ]; }
    wait_until 10 _n || return 1
    xdotool windowmove "$notice" 620 560
    # The notice's text can be selected with the mouse, like any message box's.
    local text
    text=$(ui_selected_text "$notice" 60 20)
    [ "$text" = "You have new mail from host1" ] || { e2e_log "notice reads: '$text'"; return 1; }
}
check "host2 announces the mail: \"You have new mail from host1\"" announced
stored() {
    local box
    box=$(kestro_mailbox 2)
    _s() { grep -qF "$mail_text" "$box"; }
    wait_until 5 _s || return 1
    # The entry: FROM line, eight hyphens, the text after the greeting, nine hyphens.
    tr -d '\r' <"$box" | grep -qx "FROM : host1" && tr -d '\r' <"$box" | grep -qx -- "--------" &&
        tr -d '\r' <"$box" | grep -qx "Hi, host2" && tr -d '\r' <"$box" | grep -qx "$mail_text" &&
        tr -d '\r' <"$box" | grep -qx -- "---------"
}
check "host2 stores the mail in messages.txt as it arrives" stored
only_target() {
    local i
    for i in 1 3; do
        [ ! -s "$(kestro_mailbox "$i")" ] || { e2e_log "host$i stored mail"; return 1; }
        [ -z "$(notice_of "$i")" ] || { e2e_log "host$i shows a notice"; return 1; }
    done
}
check "hosts 1 and 3 neither store nor announce it" only_target
if [ -n "$notice" ]; then
    ui_click "$notice" 60 20
    xdotool key Return # the notice's one button, OK
fi

# --- a new broadcast address redirects the next chat line -----------------
configure() { # SLOT ADDRESS: "Configure", type the address, OK
    local dlg slot=$1
    ui_button "${KWIN[slot]}" configure
    dlg=$(ui_wait_window "${KPID[slot]}" '^Configuration$') || return 1
    xdotool windowmove "$dlg" 620 560
    ui_click "$dlg" 220 74 # the broadcast address
    xdotool key ctrl+a
    ui_type "$2"
    ui_click "$dlg" 100 108 # OK
    _closed() { [ -z "$(windows_of "${KPID[slot]}" '^Configuration$')" ]; }
    wait_until 5 _closed
}
check "host3's Configuration dialog takes host2's address as broadcast address" configure 3 "${addr[2]}"
check "Kestro.ini of host3 holds the new address" \
    grep -q "^broadcast=${addr[2]}"$'\r'"\?$" "$(kestro_home 3)/config/Kestro.ini"
redirected="redirected line $$"
ui_chat "${KWIN[3]}" "$redirected"
check "the next chat line of host3 reaches host2" wait_until 10 pool_has 2 "<host3> $redirected" 1
not_elsewhere() {
    sleep 0.3 # host2 has it; broadcasts would have reached the others at the same moment
    pool_has 1 "<host3> $redirected" 0 && pool_has 3 "<host3> $redirected" 0
}
check "the redirected line reaches neither host1 nor host3" not_elsewhere

# --- a second user's instance on the same host keeps running and says why -
# (its own runtime folder: a second start in the same session hands over)
kestro_spawn 2 4 "$(kestro_home 2)/run-other-user"
kestro_wait_window 4
status_says_in_use() {
    local text
    _st() { text=$(ui_status "${KWIN[4]}") && [ "$text" = "winsock UDP error :Address already in use 10048" ]; }
    wait_until 5 _st || { e2e_log "status line reads: '$text'"; return 1; }
}
check "a second instance on host2 shows the bind error in its status line" status_says_in_use
still_running() {
    sleep 1
    kestro_alive 4 && ui_pool "${KWIN[4]}" | grep -qxF -- "------------------- [subnet chat pool]"
}
check "the second instance keeps running and answers the user" still_running

for i in 1 2 3 4; do screenshot_window "${KWIN[i]}" "instance$i"; done
screenshot screen

# --- "Exit program" removes the row at the others --------------------------
ui_button "${KWIN[1]}" exit
check "\"Exit program\" ends host1" wait_until 10 _gone "${KPID[1]}"
expected_rows=$(for i in 2 3; do printf 'host%d\t%s\n' "$i" "${addr[i]}"; done)
for i in 2 3; do check "host$i no longer lists host1" lists_all "$i"; done
check "host1 wrote its mailbox at the end" test -e "$(kestro_mailbox 1)"

screenshot screen-end
((failed == 0))
