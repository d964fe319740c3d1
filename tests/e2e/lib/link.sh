# shellcheck shell=bash
# The Kestro link in end-to-end tests: settings, the link peer without a
# window (klink), and reading what the windows say about link peers.
# Source after subnet.sh and ui.sh.
#
#   kestro_link_prepare I [NAME [LINK]]   kestro_prepare, then [extra] link=LINK (default 1)
#   kestro_link_up I [NAME [LINK]]        the same, start, wait for the window
#   link_fingerprint I                    the certificate's SHA-256 of host I's Kestro (hex; empty before its first start)
#   klink_in_host I ARGS...               klink in host I (foreground)
#   mailbox_entries I NAME                entries "FROM : NAME" in host I's messages.txt
#   ui_mail SLOT NAME TEXT                drag NAME's row onto "Send message", type TEXT, OK; the window closes
#   ui_mail_ok SLOT NAME TEXT             the same without waiting for the window to close
#   wait_status SLOT TEXT SECONDS         until the status line reads TEXT
#   ui_peer_details SLOT NAME             open "Peer details" of NAME's row; prints its lines; leaves it open (PD_WIN)
#   ui_close_details SLOT                 close it
#   notice_is SLOT TEXT                   a notice (or error box) of that instance reads TEXT; closes it

KLINK_BIN=${KLINK_BIN:-$KESTRO_BUILD/tests/e2e/klink}

kestro_link_prepare() {
    local i=$1 name=${2-host$1} link=${3:-1}
    kestro_prepare "$i" "$name"
    printf '[extra]\r\nlink=%s\r\n' "$link" >>"$(kestro_home "$i")/config/Kestro.ini"
}
kestro_link_up() {
    kestro_link_prepare "$@"
    kestro_spawn "$1"
    kestro_wait_window "$1"
}
link_folder() { echo "$(kestro_home "$1")/data/kestro/link"; }
link_fingerprint() {
    local cert
    cert="$(link_folder "$1")/certificate.pem"
    [ -s "$cert" ] || return 1
    openssl x509 -in "$cert" -outform DER | sha256sum | cut -d' ' -f1
}
klink_in_host() {
    local i=$1
    shift
    in_host "$i" "$KLINK_BIN" "$@"
}

mailbox_entries() { grep -c "^FROM : $2"$'\r'"\?$" "$(kestro_mailbox "$1")"; }

row_of() { # SLOT NAME: the row number of NAME in that instance's peer list
    ui_peer_column "${KWIN[$1]}" name | grep -nxF -- "$2" | cut -d: -f1
}

# ui_mail SLOT NAME TEXT: mail to NAME by dragging its row onto the drop
# target; true once the compose window has closed (the mail was taken).
ui_mail() {
    local slot=$1
    ui_mail_ok "$@" || return 1
    _ui_mail_hidden() { [ -z "$(windows_of "${KPID[slot]}" '^Send message to')" ]; }
    wait_until 5 _ui_mail_hidden
}
# ui_mail_ok SLOT NAME TEXT: the same up to the click on OK.
ui_mail_ok() {
    local slot=$1 name=$2 text=$3 row compose
    row=$(row_of "$slot" "$name")
    [ -n "$row" ] || { e2e_log "no row $name at $slot"; return 1; }
    ui_drag "${KWIN[slot]}" "$UI_LIST_X_NAME" $((UI_LIST_ROW1_Y + (row - 1) * 18)) "$UI_DROP_X" "$UI_DROP_Y"
    compose=$(ui_wait_window "${KPID[slot]}" "^Send message to ⁨$name⁩\$") || { e2e_log "no compose window"; return 1; }
    xdotool windowmove "$compose" 0 560
    # The greeting leaves the caret on the third line; a click below the text keeps it there.
    ui_click "$compose" 230 90
    ui_type "$text"
    ui_click "$compose" 164 136 # OK
}

# wait_status SLOT TEXT SECONDS: the status line reads TEXT within SECONDS.
wait_status() {
    local slot=$1 want=$2 got=
    _ws() { got=$(ui_status "${KWIN[slot]}") && [ "$got" = "$want" ]; }
    wait_until "$3" _ws && return 0
    e2e_log "status line of $slot reads: '$got'"
    return 1
}

# ui_row_menu SLOT NAME: the row menu of NAME's row, opened with the Menu key
# (the first command active).
ui_row_menu() {
    local slot=$1 row
    row=$(row_of "$slot" "$2")
    [ -n "$row" ] || return 1
    ui_click "${KWIN[slot]}" 286 "$UI_ENTRY_Y"
    xdotool key Tab Home
    ((row > 1)) && xdotool key --repeat $((row - 1)) Down
    xdotool key Menu
    sleep 0.3
}

PD_WIN=
ui_peer_details() {
    local slot=$1 name=$2
    ui_row_menu "$slot" "$name" || return 1
    # "Send message…", then "Peer details…"
    xdotool key Down Return
    PD_WIN=$(ui_wait_window "${KPID[slot]}" '^Peer details$' 5) || { e2e_log "no Peer details window"; return 1; }
    xdotool windowmove "$PD_WIN" 620 560
    ui_read "$PD_WIN" 60 20 | tr -d '\r'
}
ui_close_details() { # SLOT
    local w slot=$1
    for w in $(windows_of "${KPID[slot]}" '^Peer details$'); do
        ui_click "$w" 60 20
        xdotool key Escape
    done
    _ui_details_closed() { [ -z "$(windows_of "${KPID[slot]}" '^Peer details$')" ]; }
    wait_until 5 _ui_details_closed
}

# notice_of SLOT: a new-mail notice of that instance (a second window titled "Kestro").
notice_of() {
    windows_of "${KPID[$1]}" '^Kestro$' | grep -vx "${KWIN[$1]}" | head -n1
}
# notice_is SLOT TEXT: a notice (or error box) of that instance reads TEXT;
# it is closed then. The text is read from the selection a triple click
# makes; a busy program may take the third click late, so the selection is
# watched until it reads TEXT (the second click's word comes first).
notice_is() {
    local n='' slot=$1 want=$2 got=''
    _nt() { n=$(notice_of "$slot") && [ -n "$n" ]; }
    wait_until 10 _nt || { e2e_log "no notice at $slot"; return 1; }
    xdotool windowmove "$n" 620 560
    printf '%s' "$UI_SENTINEL" | xclip -selection primary -loops 1 -quiet >/dev/null 2>&1 &
    _ni_prim_set() { [ "$(timeout 2 xclip -o -selection primary 2>/dev/null)" = "$UI_SENTINEL" ]; }
    wait_until 5 _ni_prim_set
    # Inside the text both of a notice and of an error box (whose icon comes first).
    xdotool mousemove --window "$n" 100 20 click --repeat 3 --delay 80 1
    _ni_reads() { got=$(timeout 2 xclip -o -selection primary 2>/dev/null | ui_unisolated) && [ "$got" = "$want" ]; }
    wait_until 5 _ni_reads
    local rc=$?
    ui_click "$n" 100 20
    xdotool key Return
    ((rc == 0)) || e2e_log "notice of $slot reads: '$got'"
    return "$rc"
}
