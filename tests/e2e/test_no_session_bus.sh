#!/usr/bin/env bash
# Kestro started where no session bus address is set (a terminal over ssh,
# a bare X session) starts no bus of its own: no dbus-launch, no
# dbus-daemon, nothing activated by one outlives it, and it says nothing
# about the missing bus. It runs in a PID namespace of its own, so whatever
# it started is seen there after it ended. Where the user's bus listens at
# $XDG_RUNTIME_DIR/bus, Kestro connects to that one.
#
# Environment: KESTRO_BUILD (build folder holding kestro), KESTRO_E2E_OUT
# (screenshots and logs), KESTRO_E2E_LIB (the shared helpers).

if [ ! -x "${KESTRO_BUILD:-}/kestro" ]; then
    echo "SKIP: no kestro program at ${KESTRO_BUILD:-<KESTRO_BUILD unset>}/kestro"
    exit 77 # CTest: skipped
fi
lib="${KESTRO_E2E_LIB:-$(cd "$(dirname "$0")" && pwd)/lib}"
# shellcheck source=lib/subnet.sh
source "$lib/subnet.sh"
# shellcheck source=lib/desktop.sh
source "$lib/desktop.sh"
# dbus-launch is what libdbus runs to start a bus; without it this test
# could not see the fault it guards against.
desktop_need Xvfb xdotool dbus-daemon dbus-launch gdbus unshare ps

subnet_up 1
xvfb_up
unset DBUS_SESSION_BUS_ADDRESS

kestro_prepare 1 nobus 127.255.255.255 1
home=$(kestro_home 1)

# Inside a new PID namespace: kestro, its window, SIGTERM, its end; then
# every process left in the namespace but this shell and ps.
cat >"$E2E_WORK/inside.sh" <<'INSIDE'
cd "$HOME_DIR/work" || exit 9
env -u DBUS_SESSION_BUS_ADDRESS XDG_CONFIG_HOME="$HOME_DIR/config" XDG_DATA_HOME="$HOME_DIR/data" \
    XDG_RUNTIME_DIR="$HOME_DIR/run" DISPLAY="$DISPLAY" QT_QPA_PLATFORM=xcb \
    "$KESTRO_BIN" >"$HOME_DIR/kestro.out" 2>"$HOME_DIR/kestro.err" &
k=$!
win=$(timeout 20 xdotool search --sync --name '^Kestro$' 2>/dev/null | head -n1)
[ -n "$win" ] || { echo "NO-WINDOW"; kill -KILL "$k"; exit 8; }
sleep 1 # a start-up that reaches for the bus has done so by now
kill -TERM "$k"
wait "$k"
echo "STATUS $?"
sleep 1 # a daemon on its way out has gone by now
# ps alone, into a file: a pipeline's other half can show up half started
# ("[awk]") and look like a process left behind.
ps -e -o pid=,args= >"$HOME_DIR/ps.txt"
awk -v self="$$" -v script="bash $0" '{
    pid = $1; $1 = ""; sub(/^ /, "")
    if (pid != self && $0 != script && $1 != "ps") print "LEFT " pid " " $0 }' "$HOME_DIR/ps.txt"
INSIDE
out=$(ip netns exec "$(host_ns 1)" env HOME_DIR="$home" KESTRO_BIN="$KESTRO_BIN" DISPLAY="$DISPLAY" \
    unshare --pid --fork --mount-proc bash "$E2E_WORK/inside.sh")
e2e_log "inside the namespace: $(tr '\n' ';' <<<"$out")"
grep -q '^STATUS 0$' <<<"$out" || e2e_fail "kestro did not end well on SIGTERM: $out; $(cat "$home/kestro.err")"
left=$(grep '^LEFT ' <<<"$out")
[ -z "$left" ] || e2e_fail "processes outlived kestro: ${left//$'\n'/; }"
[ ! -s "$home/kestro.err" ] || e2e_fail "kestro said something without a bus: $(cat "$home/kestro.err")"
e2e_log "no bus address: nothing started, nothing said"

# The user's bus at $XDG_RUNTIME_DIR/bus: kestro is one of its connections.
mkdir -p "$home/run" && chmod 700 "$home/run"
bus_out=$(dbus-daemon --session --address="unix:path=$home/run/bus" --fork --print-address=1 --print-pid=1) ||
    e2e_fail "no session bus"
E2E_PIDS+=("$(sed -n 2p <<<"$bus_out")")
export DBUS_SESSION_BUS_ADDRESS
DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$bus_out")
(
    cd "$home/work" || exit 1
    exec ip netns exec "$(host_ns 1)" env -u DBUS_SESSION_BUS_ADDRESS XDG_CONFIG_HOME="$home/config" \
        XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run" DISPLAY="$DISPLAY" QT_QPA_PLATFORM=xcb "$KESTRO_BIN"
) >"$home/kestro2.log" 2>&1 &
KPID[1]=$!
E2E_PIDS+=("${KPID[1]}")
bus_pids() {
    local name
    for name in $(bus_call --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.ListNames | grep -oP "':\K[0-9.]+"); do
        bus_call --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
            --method org.freedesktop.DBus.GetConnectionUnixProcessID ":$name" 2>/dev/null | grep -oP 'uint32 \K\d+'
    done
}
_on_bus() { bus_pids | grep -qx "${KPID[1]}"; }
wait_until 20 _on_bus || e2e_fail "kestro did not connect to the bus at \$XDG_RUNTIME_DIR/bus; log: $(tail -n5 "$home/kestro2.log")"
kestro_stop 1
e2e_log "the user's bus at \$XDG_RUNTIME_DIR/bus is used"
e2e_log "PASS"
