# shellcheck shell=bash
# Desktop pieces under the Xvfb of subnet.sh: a window manager, a private
# session bus, a StatusNotifier tray host. Source after subnet.sh and call
# after xvfb_up. A piece that is not installed makes the test skip (77).
#
#   desktop_need TOOL...        skip unless every TOOL is installed
#   openbox_up                  openbox manages the screen
#   session_bus_up              a private session bus; exports DBUS_SESSION_BUS_ADDRESS
#   sni_host_up                 status-notifier-watcher and a tray host on that bus
#   bus_call ARGS...            gdbus call --session ARGS...

desktop_need() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || {
            e2e_log "SKIP: $tool is not installed"
            exit 77
        }
    done
}

_wm_running() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
openbox_up() {
    openbox --sm-disable >"$E2E_WORK/openbox.log" 2>&1 &
    E2E_PIDS+=("$!")
    wait_until 10 _wm_running || e2e_fail "openbox did not take the screen: $(tail -n3 "$E2E_WORK/openbox.log")"
    e2e_log "openbox on $DISPLAY"
}

session_bus_up() {
    local out
    # A path socket: namespaces reach it, abstract ones they do not.
    out=$(dbus-daemon --session --address="unix:path=$E2E_WORK/bus" --fork --print-address=1 --print-pid=1) \
        || e2e_fail "no session bus"
    export DBUS_SESSION_BUS_ADDRESS
    DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$out")
    E2E_PIDS+=("$(sed -n 2p <<<"$out")")
    e2e_log "session bus $DBUS_SESSION_BUS_ADDRESS"
}

bus_call() { timeout 5 gdbus call --session "$@"; }

_name_owned() { bus_call --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -q true; }
_host_registered() {
    bus_call --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
        --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher \
        IsStatusNotifierHostRegistered 2>/dev/null | grep -q true
}
sni_host_up() {
    status-notifier-watcher >"$E2E_WORK/sni-watcher.log" 2>&1 &
    E2E_PIDS+=("$!")
    wait_until 10 _name_owned org.kde.StatusNotifierWatcher || e2e_fail "the StatusNotifier watcher did not start"
    gtk-sni-tray-standalone >"$E2E_WORK/sni-tray.log" 2>&1 &
    E2E_PIDS+=("$!")
    wait_until 15 _host_registered || e2e_fail "no StatusNotifier host registered: $(tail -n3 "$E2E_WORK/sni-tray.log")"
    e2e_log "StatusNotifier watcher and host on the session bus"
}
