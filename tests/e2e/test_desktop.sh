#!/usr/bin/env bash
# The real program on a private session bus: mail is told to a desktop
# notification service (a stand-in, knotifyd) naming the sender, clicking
# the notification opens the Messages window, no service costs nothing per
# mail; and a chat burst lands in the dated history file line by line.
set -uo pipefail

if [ ! -x "${KESTRO_BUILD:-}/kestro" ]; then
    echo "SKIP: no kestro program at ${KESTRO_BUILD:-<KESTRO_BUILD unset>}/kestro"
    exit 77 # CTest: skipped
fi
source "${KESTRO_E2E_LIB:-$(dirname "$0")/lib}/subnet.sh"
source "${KESTRO_E2E_LIB:-$(dirname "$0")/lib}/ui.sh"
source "${KESTRO_E2E_LIB:-$(dirname "$0")/lib}/checks.sh"
command -v dbus-daemon >/dev/null || e2e_skip "dbus-daemon is not installed"
[ -x "$KPEER_BIN" ] || e2e_skip "no test peer at $KPEER_BIN"

subnet_up 2
xvfb_up
KNOTIFYD_BIN=${KNOTIFYD_BIN:-$KESTRO_BUILD/tests/e2e/knotifyd}
[ -x "$KNOTIFYD_BIN" ] || e2e_skip "no notification service stand-in at $KNOTIFYD_BIN"

# A session bus on a path socket, reachable from the host namespaces.
bus_info=$(dbus-daemon --session --address="unix:path=$E2E_WORK/bus" --fork --nopidfile \
    --print-address=1 --print-pid=1) || e2e_fail "dbus-daemon"
export DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$bus_info")
bus_pid=$(sed -n 2p <<<"$bus_info")
on_exit "kill $bus_pid 2>/dev/null"
export XDG_STATE_HOME=$E2E_WORK/state
e2e_log "session bus $DBUS_SESSION_BUS_ADDRESS (pid $bus_pid)"

kestro_prepare 1 host1
printf '[extra]\r\nhistory=1\r\n' >>"$(kestro_home 1)/config/Kestro.ini"
kestro_spawn 1
kestro_wait_window 1
a1=$(host_addr 1)
log1="$(kestro_home 1)/kestro1.log"
mail_count() { grep -c '^FROM : ' "$(kestro_mailbox 1)"; }
send_mail() { kpeer_in_host 2 send mail --to "$a1" --name "$1" --text "$2" >/dev/null; }

# --- no notification service: mail as before, nothing logged ---------------
log_before=$(wc -l <"$log1")
for i in 1 2 3; do send_mail early "mail $i"; done
three_mails() { [ "$(mail_count)" = 3 ]; }
check "three mails stored with no notification service" wait_until 10 three_mails
quiet() {
    sleep 0.5
    local now
    now=$(wc -l <"$log1")
    [ "$now" = "$log_before" ] || { e2e_log "logged:"$'\n'"$(tail -n +$((log_before + 1)) "$log1")"; return 1; }
}
check "nothing is logged for them" quiet

# --- with a service: the notification names the sender -----------------------
mkfifo "$E2E_WORK/knotifyd.in"
"$KNOTIFYD_BIN" <"$E2E_WORK/knotifyd.in" >"$E2E_WORK/knotifyd.out" 2>&1 &
E2E_PIDS+=("$!")
exec 7>"$E2E_WORK/knotifyd.in"
check "the stand-in service is up" wait_until 10 grep -qx ready "$E2E_WORK/knotifyd.out"
send_mail alice "hello from alice"
note=
notified() {
    _nt() { note=$(grep '^notify ' "$E2E_WORK/knotifyd.out" | tail -n1) && [ -n "$note" ]; }
    wait_until 10 _nt || return 1
    e2e_log "$note"
    [[ $note == *" app=Kestro "* && $note == *" entry=org.kestro.kestro "* && $note == *" actions=default,Open "* &&
        $note == *" summary=New mail from ⁨alice⁩ body=⁨hello from alice⁩" ]] || return 1
    # The body's further lines follow the notify line.
    local rest
    rest=$(grep -A2 '^notify ' "$E2E_WORK/knotifyd.out" | tail -n2)
    [ "$rest" = "Sent from $(host_addr 2)"$'\n'"4 new mails since Messages was last opened" ] ||
        { e2e_log "body goes on: $rest"; return 1; }
}
check "Notify names alice, shows the text's start and her address, and counts the four mails" notified
id=$(sed -n 's/^notify id=\([0-9]*\) .*/\1/p' <<<"$note")

check "Messages is not open yet" test -z "$(windows_of "${KPID[1]}" '^Messages$')"
echo "invoke $id" >&7
messages=
opened() { messages=$(ui_wait_window "${KPID[1]}" '^Messages$') && [ -n "$messages" ]; }
check "clicking the notification opens the Messages window" opened
if [ -n "$messages" ]; then
    place_window "$messages" 2
    screenshot_window "$messages" messages
fi

# --- a chat burst in the history file ------------------------------------------
kpeer_in_host 2 burst --to "$SUBNET_BCAST" --count 500 --name bob --prefix "burst " >/dev/null
history_full() { [ "$(cat "$XDG_STATE_HOME"/kestro/chat-*.txt 2>/dev/null | wc -l)" -ge 500 ]; }
check "500 chat lines reach the history" wait_until 10 history_full
history_content() {
    local want got
    want=$(for ((i = 1; i <= 500; i++)); do printf '<bob> burst %05d\n' "$i"; done)
    got=$(cat "$XDG_STATE_HOME"/kestro/chat-*.txt | sed -E 's/^[0-9]{2}:[0-9]{2}:[0-9]{2} //')
    [ "$got" = "$want" ] || { e2e_log "history differs: $(diff <(echo "$want") <(echo "$got") | head -5)"; return 1; }
    ! grep -q "alice\|mail 1" "$XDG_STATE_HOME"/kestro/chat-*.txt
}
check "one stamped line per chat line, in order, and no mail" history_content
check "the file is named by today's date" test -f "$XDG_STATE_HOME/kestro/chat-$(date +%F).txt"

exec 7>&-
((failed == 0))
