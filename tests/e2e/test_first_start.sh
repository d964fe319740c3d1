#!/usr/bin/env bash
# The very first start, as a new user meets it under a window manager: no
# settings file, so the main window shows (whatever the tray default) with
# the Configuration dialog in front, offering the account's name and the
# broadcast address of the subnet. OK applies at once: a listener on the
# subnet hears the leave under the old name, then the join and who-is-there
# under the new one, without a restart. F5 asks who is there again and drops
# a computer that vanished without a leave. The second start goes to the
# tray as the saved setting says.
#
# Environment: KESTRO_BUILD (build folder holding kestro and kpeer),
# KESTRO_E2E_OUT (screenshots and logs), KESTRO_E2E_LIB (the shared helpers).

if [ ! -x "${KESTRO_BUILD:-}/kestro" ]; then
    echo "SKIP: no kestro program at ${KESTRO_BUILD:-<KESTRO_BUILD unset>}/kestro"
    exit 77
fi
lib="${KESTRO_E2E_LIB:-$(cd "$(dirname "$0")" && pwd)/lib}"
# shellcheck source=lib/subnet.sh
source "$lib/subnet.sh"
# shellcheck source=lib/ui.sh
source "$lib/ui.sh"
# shellcheck source=lib/desktop.sh
source "$lib/desktop.sh"
# shellcheck source=lib/checks.sh
source "$lib/checks.sh"
desktop_need Xvfb xdotool xclip openbox getent

subnet_up 2
xvfb_up
openbox_up

heard=$E2E_OUT/heard.txt
bg_in_host 2 "$heard" "$KPEER_BIN" listen --timeout 300 --ready "$E2E_WORK/listening"
wait_until 10 test -e "$E2E_WORK/listening" || e2e_fail "the listener did not start"
k1=$(host_addr 1)

# The account's full name (the first field of GECOS), else the login name.
login=$(id -un)
account=$(getent passwd "$login" | cut -d: -f5 | cut -d, -f1)
account=${account//&/${login^}}
[ -n "$account" ] || account=$login

# A first start: the folders, but no settings file.
home=$(kestro_home 1)
mkdir -p "$home/config" "$home/work" "$home/run"
chmod 700 "$home/run"
: >"$home/work/messages.txt"
ini=$home/config/Kestro.ini
kestro_spawn 1
PID=${KPID[1]}

MAIN=$(ui_wait_window "$PID" '^Kestro$' 20) || e2e_fail "no main window on the first start; log: $(tail -n5 "$home/kestro1.log")"
check "the first start shows the main window" test -n "$MAIN"
DLG=$(ui_wait_window "$PID" '^Configuration$' 10)
check "... with the Configuration dialog" test -n "$DLG"
[ -n "$DLG" ] || e2e_fail "no Configuration dialog"
in_front() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$DLG" ]; }
check "... in front, with the focus" wait_until 5 in_front
screenshot first-start
# Side by side from here on, so a click on one never lands on the other.
xdotool windowmove "$MAIN" 0 0
xdotool windowmove "$DLG" 700 100
check "the dialog offers the account's name ($account)" test "$(ui_read "$DLG" 220 50)" = "$account"
check "... and the subnet's broadcast address" test "$(ui_read "$DLG" 200 74)" = "$SUBNET_BCAST"
check "nothing was written yet" test ! -e "$ini"

# Until OK, the defaults are in effect: 192.168.0.255 is on no network of
# this host, and the status line says which one would work.
status_names_the_subnet() {
    local text
    text=$(ui_status "$MAIN")
    [[ $text == "Broadcast address 192.168.0.255 is on none of this computer's networks; use $SUBNET_BCAST"* ]] &&
        [[ $text == *"winsock UDP error :Network is unreachable 10051" ]] && return 0
    e2e_log "status line reads: '$text'"
    return 1
}
check "the status line names the broadcast address that would work, beside the socket's report" status_names_the_subnet

# OK with a new name (and the offered address instead of the default).
newname=firstday-$$
ui_click "$DLG" 220 50
xdotool key ctrl+a
ui_type "$newname"
ui_click "$DLG" 200 74
xdotool key ctrl+a
ui_type "$SUBNET_BCAST"
ui_click "$DLG" 100 108
_closed() { [ -z "$(windows_of "$PID" '^Configuration$')" ]; }
check "OK closes the dialog" wait_until 5 _closed

# kind 4 leave, 8 join, 255 who-is-there.
heard_in_order() {
    grep -q "kind=4 from=$k1 name=setup " "$heard" || return 1
    local leave join enum
    leave=$(grep -n "kind=4 from=$k1 name=setup " "$heard" | head -n1 | cut -d: -f1)
    join=$(grep -n "kind=8 from=$k1 name=$newname " "$heard" | head -n1 | cut -d: -f1)
    enum=$(grep -n "kind=255 from=$k1 name=$newname " "$heard" | head -n1 | cut -d: -f1)
    [ -n "$join" ] && [ -n "$enum" ] && ((leave < join && join < enum))
}
check "at once, the subnet hears the leave under the old name, then join and who-is-there under the new" \
    wait_until 3 heard_in_order
check "Kestro.ini holds what OK took" \
    test "$(tr -d '\r' <"$ini" 2>/dev/null)" = "$(printf '[main]\npcname=%s\nsystray=1\nbroadcast=%s' "$newname" "$SUBNET_BCAST")"
check "the window stays (the tray setting counts from the next start)" test -n "$(kestro_window "$PID")"
status_is_title() { [ "$(ui_status "$MAIN")" = "Kestro - subnet messenger" ]; }
check "the status line's report and word are gone once sends work" wait_until 5 status_is_title
own_row() { [ "$(ui_peer_column "$MAIN" name 2>/dev/null | tr '\n' ' ')" = "$newname " ]; }
check "the peer list shows this computer under its new name" wait_until 5 own_row

# A computer that joins, then vanishes without a leave.
kpeer_in_host 2 send join --to "$SUBNET_BCAST" --name ghost >/dev/null || e2e_fail "kpeer send"
listed() { [ "$(ui_peer_column "$MAIN" name 2>/dev/null | tr '\n' ' ')" = "$newname ghost " ]; }
check "a joining computer is listed" wait_until 5 listed
enums_before=$(grep -c "kind=255 from=$k1 name=$newname " "$heard")
xdotool windowactivate --sync "$MAIN" 2>/dev/null
ui_click "$MAIN" 286 "$UI_ENTRY_Y"
xdotool key F5
asked_again() { [ "$(grep -c "kind=255 from=$k1 name=$newname " "$heard")" -gt "$enums_before" ]; }
check "F5 asks who is there again" wait_until 3 asked_again
check "... and the computer that vanished drops off; this computer's own row stays" wait_until 5 own_row
screenshot after-refresh

# The second start: the saved tray setting decides, and no dialog.
kestro_stop 1
kestro_spawn 1
PID=${KPID[1]}
joined_again() { [ "$(grep -c "kind=8 from=$k1 name=$newname " "$heard")" -ge 2 ]; }
check "the second start joins under the saved name" wait_until 10 joined_again
sleep 1
check "... goes to the tray: no main window shown" test -z "$(kestro_window "$PID")"
check "... and shows no dialog" test -z "$(windows_of "$PID" '^Configuration$')"

cp "$heard" "$E2E_OUT/peer-heard.txt" 2>/dev/null
((failed == 0))
