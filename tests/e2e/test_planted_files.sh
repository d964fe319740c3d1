#!/usr/bin/env bash
# Files planted by another local user. A second user (the planter, made
# with useradd for this test) plants what Kestro would open; the victim,
# an ordinary user of its own, starts the real kestro with setpriv in a
# host of a virtual subnet:
#   - "Kestro.ini" in a shared folder as a link to the victim's own
#     ~/.bashrc, a link to /dev/zero, a FIFO, or a file of the planter's
#     that would send the victim's chat to the planter's subnet: each is
#     refused with words naming the file and the reason, the start
#     completes (a second start hands over to it), the Configuration
#     dialog's OK writes nothing through the link, SIGTERM ends the
#     program within a second, and nothing planted or pointed to changes;
#   - a runtime folder, a lock held by a live process named kestro and a
#     socket that answers "shown", all planted under /tmp (where the lock
#     went without XDG_RUNTIME_DIR), and a lock of another user in the
#     victim's own runtime folder: the start neither says "already
#     running" nor waits and fails.
# Along the way, what Kestro makes is the victim's alone: its lock folder
# and history folder 0700, the lock, the day's history file and a new
# "Kestro.ini" 0600; a chat line's escape and bell reach the history as
# visible pictures, never raw.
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
[ -x "$KPEER_BIN" ] || e2e_fail "no test peer at $KPEER_BIN"
for tool in Xvfb xdotool xwininfo setpriv useradd userdel; do
    command -v "$tool" >/dev/null || e2e_skip "$tool is not installed"
done
# The system's own: one under root's home (pyenv) is not for other users.
python=/usr/bin/python3
[ -x "$python" ] || e2e_skip "$python is not installed"

subnet_up 2
xvfb_up
export DBUS_SESSION_BUS_ADDRESS="unix:path=$E2E_WORK/no-session-bus"
k=$(host_addr 1)

# The two users, gone again at the end whatever happens. Their processes
# are ended first (userdel refuses a user who still runs something).
planter=kpl$$
victim=kvi$$
planter_pids=()
remove_users() {
    local pid
    for pid in "${planter_pids[@]}" "${KPID[@]}"; do kill -KILL "$pid" 2>/dev/null; done
    sleep 0.2
    userdel "$planter" 2>/dev/null
    userdel "$victim" 2>/dev/null
}
on_exit remove_users
useradd -M -N -s /usr/sbin/nologin -d /nonexistent "$planter" || e2e_fail "useradd $planter"
vhome=$E2E_WORK/victim
useradd -M -N -s /usr/sbin/nologin -d "$vhome" "$victim" || e2e_fail "useradd $victim"
vuid=$(id -u "$victim")
vgid=$(id -g "$victim")
planter_setpriv=(setpriv --reuid="$planter" --regid="$(id -g "$planter")" --clear-groups)
as_planter() { "${planter_setpriv[@]}" "$@"; }
as_victim() { setpriv --reuid="$vuid" --regid="$vgid" --clear-groups "$@"; }

chmod 711 "$E2E_WORK"
mkdir -p "$vhome/config" "$vhome/mail" "$vhome/run"
printf '# the victim'"'"'s own\nexport EDITOR=vi\n' >"$vhome/.bashrc"
printf '[main]\r\npcname=victim\r\nsystray=0\r\nbroadcast=%s\r\n[extra]\r\nhistory=1\r\n' "$SUBNET_BCAST" \
    >"$vhome/config/Kestro.ini"
chown -R "$vuid:$vgid" "$vhome"
chmod 700 "$vhome" "$vhome/run"
# Port 260 for an ordinary user, in the test's host only.
in_host 1 sysctl -q -w net.ipv4.ip_unprivileged_port_start=0 || e2e_fail "sysctl in the host"

heard=$E2E_WORK/peer-heard.txt
bg_in_host 2 "$heard" "$KPEER_BIN" listen --timeout 300 --ready "$E2E_WORK/peer-ready"
wait_until 10 test -e "$E2E_WORK/peer-ready" || e2e_fail "the peer did not start"
joined_as() { grep -q "kind=8 from=$k name=$1 " "$heard"; }

# victim_start SLOT CONFIG_FOLDER [VAR=VALUE...]: the victim's kestro in host 1,
# XDG_RUNTIME_DIR its own unless a VAR says otherwise (an empty one: unset).
# shellcheck disable=SC2016
victim_start() {
    local slot=$1 config=$2
    shift 2
    bg_in_host 1 "$E2E_WORK/kestro$slot.log" setpriv --reuid="$vuid" --regid="$vgid" --clear-groups \
        env -i HOME="$vhome" XDG_CONFIG_HOME="$config" XDG_STATE_HOME="$vhome/state" \
        XDG_DATA_HOME="$vhome/data" XDG_RUNTIME_DIR="$vhome/run" "$@" \
        DISPLAY="$DISPLAY" QT_QPA_PLATFORM=xcb DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" \
        ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} ${UBSAN_OPTIONS:+UBSAN_OPTIONS="$UBSAN_OPTIONS"} \
        bash -c '[ -n "${XDG_RUNTIME_DIR}" ] || unset XDG_RUNTIME_DIR; exec "$0" "$@"' \
        "$KESTRO_BIN" --mailbox-dir "$vhome/mail"
    KPID[slot]=$BG_PID
}
log_of() { cat "$E2E_WORK/kestro$1.log" 2>/dev/null; }

# A second start of the victim's hands over to the first and ends with 0:
# the first one's start-up is done and its event loop runs.
hands_over() {
    local slot=$1 config=$2
    shift 2
    victim_start "$slot" "$config" "$@"
    wait_until 15 _gone "${KPID[slot]}" || return 1
    wait "${KPID[slot]}" || return 1
    log_of "$slot" | grep -qE "its window was brought to the front|it was asked to show its window"
}
# SIGTERM ends it within a second.
ends_on_sigterm() {
    kill -TERM "${KPID[$1]}" 2>/dev/null
    wait_until 1 _gone "${KPID[$1]}" && return 0
    kill -KILL "${KPID[$1]}" 2>/dev/null
    wait_until 5 _gone "${KPID[$1]}"
    return 1
}
# What a path is, without following a link: type, owner, mode, size, link
# target, and the bytes of a regular file.
state_of() { stat -c '%F %U %a %s %i %N' "$1" 2>&1 && { [ -L "$1" ] || [ ! -f "$1" ] || sha1sum <"$1"; }; }
mode_of() { stat -c '%a' "$1" 2>/dev/null; }
kestro_windows() { timeout 5 xdotool search --all --onlyvisible --pid "$1" --name '^Kestro$' 2>/dev/null | wc -l; }
# The main window of PID: the largest visible window titled "Kestro" (an
# error box has that title too).
main_window() {
    local w best='' area=0 size
    for w in $(timeout 5 xdotool search --all --onlyvisible --pid "$1" --name '^Kestro$' 2>/dev/null); do
        size=$(xwininfo -id "$w" 2>/dev/null | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w * h }')
        ((size > area)) && area=$size best=$w
    done
    [ -n "$best" ] && echo "$best"
}
# Closes the error boxes of PID (every visible "Kestro" window but the main one).
close_boxes() {
    local w main
    main=$(main_window "$1")
    for w in $(timeout 5 xdotool search --all --onlyvisible --pid "$1" --name '^Kestro$' 2>/dev/null); do
        [ "$w" = "$main" ] && continue
        xdotool windowfocus --sync "$w" 2>/dev/null
        xdotool key Return
    done
    _only_main() { [ "$(kestro_windows "$1")" = 1 ]; }
    wait_until 5 _only_main "$1"
}
# Opens the Configuration dialog from the main window's tool bar and presses its OK.
configuration_ok() {
    local main dialog
    main=$(main_window "$1") || return 1
    ui_button "$main" configure
    dialog=$(ui_wait_window "$1" '^Configuration$' 10) || return 1
    ui_click "$dialog" 100 108
}

# --- "Kestro.ini" in a folder both users may write to ---------------------
slot=0
for kind in link-to-bashrc link-to-dev-zero fifo planters-file; do
    shared=$E2E_WORK/shared-$kind
    mkdir -p "$shared"
    chmod 777 "$shared" # a shared work folder, not sticky
    ini=$shared/Kestro.ini
    case $kind in
    link-to-bashrc) as_planter ln -s "$vhome/.bashrc" "$ini"; reason="it is a symbolic link" ;;
    link-to-dev-zero) as_planter ln -s /dev/zero "$ini"; reason="it is a symbolic link" ;;
    fifo) as_planter mkfifo -m 666 "$ini"; reason="it is not a regular file" ;;
    planters-file)
        as_planter sh -c "printf '[main]\r\npcname=planted\r\nsystray=0\r\nbroadcast=%s\r\n' '$SUBNET_BCAST' >'$ini'"
        as_planter chmod 666 "$ini"
        reason="it belongs to another user"
        ;;
    esac
    planted_before=$(state_of "$ini")
    bashrc_before=$(state_of "$vhome/.bashrc")
    e2e_log "--- Kestro.ini: $kind"

    slot=$((slot + 1))
    first=$slot
    victim_start "$first" "$shared"
    told() { log_of "$first" | grep -qF "The settings file $ini is not used: $reason."; }
    check "$kind: refused in words naming the file and why" wait_until 15 told ||
        e2e_log "log: $(log_of "$first" | tail -n3)"
    slot=$((slot + 1))
    check "$kind: the start completes (a second start hands over to it)" hands_over "$slot" "$shared"
    screenshot "planted-$kind"

    if [ "$kind" = link-to-bashrc ]; then
        # The Configuration dialog's OK: an error box, nothing written through the link.
        close_boxes "${KPID[first]}"
        configuration_ok "${KPID[first]}"
        one_box() { [ "$(kestro_windows "${KPID[first]}")" = 2 ]; }
        check "$kind: the Configuration dialog's OK says it cannot write" wait_until 10 one_box
        screenshot "planted-$kind-ok"
    fi
    check "$kind: the planter's settings were not taken" bash -c "! grep -q 'name=planted ' '$heard'"
    check "$kind: SIGTERM ends it within a second" ends_on_sigterm "$first"
    check "$kind: what was planted is as it was" test "$(state_of "$ini")" = "$planted_before"
    check "$kind: the victim's ~/.bashrc is as it was" test "$(state_of "$vhome/.bashrc")" = "$bashrc_before"
    check "$kind: nothing else was made beside it" test "$(find "$shared" -mindepth 1 | wc -l)" = 1
done

# --- The lock and socket without XDG_RUNTIME_DIR ---------------------------
# Where the lock went before: /tmp/runtime-USER, or /tmp itself when that
# folder is someone else's. The planter takes both first: a lock held by a
# live process named kestro, and a socket that answers "shown" (and notes
# each caller).
e2e_log "--- a runtime folder, lock and socket planted under /tmp"
as_planter mkdir -m 700 "/tmp/runtime-$victim"
cp /bin/sleep "$E2E_WORK/kestro" && chmod 755 "$E2E_WORK/kestro"
"${planter_setpriv[@]}" "$E2E_WORK/kestro" 600 & # (setpriv execs it: $! is its pid)
holder=$!
planter_pids+=("$holder")
as_planter sh -c "printf '%s\nkestro\n%s\n' $holder \"\$(hostname)\" >/tmp/kestro.lock"
as_planter touch /tmp/planter-callers
# shellcheck disable=SC2016
"${planter_setpriv[@]}" "$python" -c '
import os, socket, sys
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1]); os.chmod(sys.argv[1], 0o777); s.listen(8)
while True:
    c, _ = s.accept()
    with open(sys.argv[2], "a") as log: log.write("a caller\n")
    c.recv(64); c.sendall(b"shown\n"); c.close()' /tmp/kestro.socket /tmp/planter-callers &
planter_pids+=("$!")
wait_until 5 test -S /tmp/kestro.socket || e2e_fail "the planter's socket did not come"
planted_tmp() { for f in /tmp/kestro.lock /tmp/kestro.socket "/tmp/runtime-$victim"; do state_of "$f"; done; }
tmp_before=$(planted_tmp)

slot=$((slot + 1))
first=$slot
victim_start "$first" "$vhome/config" XDG_RUNTIME_DIR=
check "XDG_RUNTIME_DIR unset: the start joins the subnet" wait_until 20 joined_as victim
check "... and never says it is already running" bash -c "! grep -q 'already running' '$E2E_WORK/kestro$first.log'"
run=$vhome/.cache/kestro/run
check "the lock lives in the victim's own folder, 0700" test "$(mode_of "$run")" = 700
check "... owned by the victim" test "$(stat -c %U "$run" 2>/dev/null)" = "$victim"
check "the lock file is 0600" test "$(mode_of "$run/kestro.lock")" = 600
# As after su: XDG_RUNTIME_DIR names the planter's folder.
slot=$((slot + 1))
check "XDG_RUNTIME_DIR another user's: a second start hands over to the first" \
    hands_over "$slot" "$vhome/config" XDG_RUNTIME_DIR="/tmp/runtime-$victim"
check "... saying that folder is not the user's alone" \
    grep -qF "XDG_RUNTIME_DIR (/tmp/runtime-$victim) is not a folder of this user's alone" "$E2E_WORK/kestro$slot.log"
check "the planter's socket was never asked" test ! -s /tmp/planter-callers
check "what the planter left under /tmp is as it was" test "$(planted_tmp)" = "$tmp_before"

# The history, on in the victim's settings: a chat line with an escape
# sequence and a bell goes to a day's file of the victim's alone.
in_host 2 "$KPEER_BIN" send chat --to "$SUBNET_BCAST" --name peer2 --text $'title \e]0;pwned\a here'
history_file() { find "$vhome/state/kestro" -name 'chat-*.txt' 2>/dev/null | head -n1; }
has_history() { [ -n "$(history_file)" ] && grep -q 'here' "$(history_file)"; }
check "the chat line reaches the history" wait_until 10 has_history
check "the history folder is 0700" test "$(mode_of "$vhome/state/kestro")" = 700
check "the day's history file is 0600" test "$(mode_of "$(history_file)")" = 600
no_raw_controls() { ! LC_ALL=C grep -q $'[\x1b\x07]' "$(history_file)"; }
check "no escape or bell reaches it raw" no_raw_controls
check "... they show as pictures" grep -qF $'\xe2\x90\x9b]0;pwned\xe2\x90\x87 here' "$(history_file)"

# A new "Kestro.ini": the settings folder gone while Kestro runs, the
# Configuration dialog's OK makes both again.
rm -rf "$vhome/config"
configuration_ok "${KPID[first]}"
check "OK made the settings file" wait_until 10 test -f "$vhome/config/Kestro.ini"
check "... 0600" test "$(mode_of "$vhome/config/Kestro.ini")" = 600
check "... in a new folder 0700" test "$(mode_of "$vhome/config")" = 700
check "SIGTERM ends it within a second" ends_on_sigterm "$first"

# --- A lock of another user in the victim's own runtime folder -------------
e2e_log "--- another user's lock in the victim's runtime folder"
printf '[main]\r\npcname=victim\r\nsystray=0\r\nbroadcast=%s\r\n' "$SUBNET_BCAST" >"$vhome/config/Kestro.ini"
chown "$vuid:$vgid" "$vhome/config/Kestro.ini"
printf '%s\nkestro\n%s\n' "$holder" "$(hostname)" >"$vhome/run/kestro.lock"
chown "$planter" "$vhome/run/kestro.lock"
slot=$((slot + 1))
first=$slot
victim_start "$first" "$vhome/config"
says_what_is_wrong() { log_of "$first" | grep -qF "$vhome/run/kestro.lock is no lock of this user's Kestro (it belongs to another user)"; }
check "another user's lock is named as such" wait_until 15 says_what_is_wrong
check "... and the start goes on to join" wait_until 20 bash -c "[ \$(grep -c 'kind=8 from=$k name=victim ' '$heard') -ge 2 ]"
check "... with a lock of the victim's own" test "$(stat -c %U "$vhome/run/kestro.lock" 2>/dev/null)" = "$victim"
check "SIGTERM ends it within a second" ends_on_sigterm "$first"

cp "$heard" "$E2E_OUT/peer-heard.txt" 2>/dev/null
((failed == 0))
