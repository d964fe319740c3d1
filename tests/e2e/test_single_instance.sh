#!/usr/bin/env bash
# One Kestro per user session, and a mailbox folder of the user's own.
# Kestro starts in tray-only mode as the menu entry starts it
# (--user-mailbox): the folder $XDG_DATA_HOME/kestro is made with an empty
# "messages.txt", so no error box; its join leaves from port 260. A second
# start in the same session hands over: the running one's window comes back
# from the tray, the second ends at once with status 0 and sends nothing.
# Mail lands in the user's folder, not in the folder Kestro was started in.
# After a kill the lock and socket left behind do not stop the next start.
# The lock and socket live in the user's runtime folder, or, without one of
# the user's alone, in a folder of Kestro's own under the home folder
# (test_planted_files.sh plants the old shared fallback under /tmp).
# An ordinary user's Kestro without the capability to use port 260 (the
# build's program has none) keeps running and says why in its status line.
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
for tool in Xvfb trayer xdotool xwininfo; do
    command -v "$tool" >/dev/null || e2e_skip "$tool is not installed"
done

subnet_up 2
xvfb_up
export DBUS_SESSION_BUS_ADDRESS="unix:path=$E2E_WORK/no-session-bus" # the XEmbed tray, not a bus
k=$(host_addr 1)

# A tray host, so tray-only mode really hides the window.
trayer --edge bottom --align right --widthtype request --height 32 \
    --SetDockType false --SetPartialStrut false --expand false >"$E2E_OUT/trayer.log" 2>&1 &
trayer_pid=$!
E2E_PIDS+=("$trayer_pid")
# The panel is mapped only once its tray holds the tray selection.
[ -n "$(timeout 10 xdotool search --sync --onlyvisible --pid "$trayer_pid" --name '^panel$' 2>/dev/null)" ] ||
    e2e_fail "trayer did not start"

heard=$E2E_WORK/peer-heard.txt
bg_in_host 2 "$heard" "$KPEER_BIN" listen --timeout 120 --sport --ready "$E2E_WORK/peer-ready"
wait_until 10 test -e "$E2E_WORK/peer-ready" || e2e_fail "the peer did not start"
joins() { grep -c "kind=8 from=$k name=host1 " "$heard"; }

# (xwininfo with an empty id would wait for a click on a window.)
map_state() { [ -n "$1" ] && xwininfo -id "$1" 2>/dev/null | awk '/Map State:/ { print $3 }'; }
# The main window of PID, shown or not: the largest window titled "Kestro"
# that is not override-redirect (Qt keeps other windows of that title).
main_window() {
    local w best='' area=0 size
    for w in $(timeout 5 xdotool search --pid "$1" --name '^Kestro$' 2>/dev/null); do
        xwininfo -all -id "$w" 2>/dev/null | grep -q 'Override Redirect State: yes' && continue
        size=$(xwininfo -id "$w" 2>/dev/null | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w * h }')
        ((size > area)) && area=$size best=$w
    done
    [ -n "$best" ] && echo "$best"
}
visible_windows() { timeout 5 xdotool search --all --onlyvisible --pid "$1" --name '^Kestro$' 2>/dev/null | wc -l; }

kestro_prepare 1 host1 "$SUBNET_BCAST" 1
home=$(kestro_home 1)
rm -f "$home/work/messages.txt" # the folder Kestro starts in holds no mailbox
mailbox=$home/data/kestro/messages.txt

kestro_spawn 1 1 "" --user-mailbox
check "the first start joins from port 260" wait_until 20 grep -q "^sport=260 kind=8 from=$k name=host1 " "$heard"
check "the user's mailbox folder was made with an empty messages.txt" \
    bash -c "[ -f '$mailbox' ] && [ ! -s '$mailbox' ] && [ \$(stat -c %a '$home/data/kestro') = 700 ]"
main=''
_in_tray() { main=$(main_window "${KPID[1]}") && [ -n "$main" ] && [ "$(map_state "$main")" = IsUnMapped ]; }
check "the main window went to the tray" wait_until 10 _in_tray
check "no error box greets the first start" test "$(visible_windows "${KPID[1]}")" = 0
check "the lock in the runtime folder is the user's alone (0600)" \
    test "$(stat -c %a "$(kestro_home 1)/run/kestro.lock" 2>/dev/null)" = 600

# The second start in the same session.
start=$EPOCHREALTIME
kestro_spawn 1 2 "" --user-mailbox
ended_ok() {
    wait_until 10 _gone "${KPID[2]}" || return 1
    wait "${KPID[2]}"
    local rc=$?
    e2e_log "the second start ended with $rc after $(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f ms", (b - a) * 1000 }')"
    [ "$rc" = 0 ]
}
check "the second start ends with status 0" ended_ok
check "the second start says it handed over" grep -q "already running" "$home/kestro2.log"
_shown() { [ "$(map_state "$main")" = IsViewable ]; }
check "the running Kestro's window came back from the tray" wait_until 10 _shown
one_join() {
    sleep 1 # a join of the second start would have come by now
    [ "$(joins)" = 1 ]
}
check "only one join went on the wire" one_join
kestro_alive 1 || e2e_fail "the first Kestro ended"
screenshot handed-over

# Mail lands in the user's folder.
in_host 2 "$KPEER_BIN" send mail --to "$k" --name peer2 --text "for the user's mailbox $$"
check "mail is stored in \$XDG_DATA_HOME/kestro/messages.txt" \
    wait_until 10 grep -q "for the user's mailbox $$" "$mailbox"
check "no messages.txt appeared in the folder Kestro was started in" test ! -e "$home/work/messages.txt"

# A killed Kestro leaves its lock and socket; the next start is not stopped by them.
kill -KILL "${KPID[1]}"
wait_until 5 _gone "${KPID[1]}"
kestro_spawn 1 3 "" --user-mailbox
check "after a kill the next start runs and joins" wait_until 20 bash -c "[ \$(grep -c 'kind=8 from=$k name=host1 ' '$heard') = 2 ]"
check "the next start kept the mail" grep -q "for the user's mailbox $$" "$mailbox"
kestro_stop 3

# An ordinary user (nobody) without the capability; ports below 1024 stay
# privileged in the test's namespace.
user_home=$E2E_WORK/nobody
mkdir -p "$user_home/config" "$user_home/run" "$user_home/mail"
printf '[main]\r\npcname=nobody\r\nsystray=0\r\nbroadcast=%s\r\n' "$SUBNET_BCAST" >"$user_home/config/Kestro.ini"
chown -R 65534:65534 "$user_home"
chmod 700 "$user_home/run"
chmod 711 "$E2E_WORK"
[ "$(in_host 1 sysctl -n net.ipv4.ip_unprivileged_port_start)" = 1024 ] || e2e_fail "ports below 1024 are not privileged here"
bg_in_host 1 "$(kestro_home 1)/kestro4.log" setpriv --reuid=65534 --regid=65534 --clear-groups \
    env -i HOME="$user_home" XDG_CONFIG_HOME="$user_home/config" XDG_RUNTIME_DIR="$user_home/run" \
    DISPLAY="$DISPLAY" QT_QPA_PLATFORM=xcb DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" \
    ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} ${UBSAN_OPTIONS:+UBSAN_OPTIONS="$UBSAN_OPTIONS"} \
    "$KESTRO_BIN" --mailbox-dir "$user_home/mail"
KPID[4]=$BG_PID
kestro_wait_window 4
status=''
_denied() { status=$(ui_status "${KWIN[4]}") && [ "$status" = "winsock UDP error :Permission denied 10013" ]; }
check "without the capability the status line reads the 10013 text" wait_until 10 _denied ||
    e2e_log "status line: '$status'"
check "... and no join goes out" bash -c "! grep -q 'name=nobody ' '$heard'"
check "... and the program keeps running" kestro_alive 4
screenshot_window "${KWIN[4]}" no-capability

((failed == 0))
