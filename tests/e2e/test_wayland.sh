#!/usr/bin/env bash
# Kestro on a Wayland compositor (sway, headless, no input devices but a
# virtual keyboard), natively through Qt's Wayland plugin: both instances'
# main windows are mapped with the desktop entry's app id; a chat line
# typed into one reaches the other across the virtual subnet; a second
# start without a token only asks the running Kestro to show its window
# (the compositor keeps the focus where it is), and one launched with an
# xdg-activation token brings that window to the front with the focus.
#
# Environment: KESTRO_BUILD (build folder holding kestro and wltoken),
# KESTRO_E2E_OUT (logs), KESTRO_E2E_LIB (the shared helpers).

if [ ! -x "${KESTRO_BUILD:-}/kestro" ]; then
    echo "SKIP: no kestro program at ${KESTRO_BUILD:-<KESTRO_BUILD unset>}/kestro"
    exit 77 # CTest: skipped
fi
lib="${KESTRO_E2E_LIB:-$(cd "$(dirname "$0")" && pwd)/lib}"
# shellcheck source=lib/subnet.sh
source "$lib/subnet.sh"
# shellcheck source=lib/desktop.sh
source "$lib/desktop.sh"
desktop_need sway swaymsg wtype setpriv
WLTOKEN=$KESTRO_BUILD/tests/e2e/wltoken
[ -x "$WLTOKEN" ] || e2e_skip "no wltoken at $WLTOKEN (libwayland-dev, wayland-protocols)"
ls /usr/lib/*/qt6/plugins/platforms/libqwayland-generic.so >/dev/null 2>&1 || e2e_skip "Qt's Wayland plugin (qt6-wayland) is not installed"

subnet_up 2
unset DISPLAY
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
chmod 711 "$E2E_WORK" # the compositor runs as nobody: it refuses to run as root

# The compositor, its sockets in a runtime folder of its own.
wl=$E2E_WORK/wl
mkdir -p "$wl" && chmod 700 "$wl"
printf 'output HEADLESS-1 resolution 1280x800\nfocus_on_window_activation focus\n' >"$wl/config"
chown -R 65534:65534 "$wl"
"${nobody[@]}" env -i PATH=/usr/bin:/bin HOME="$wl" XDG_RUNTIME_DIR="$wl" WLR_BACKENDS=headless \
    WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman sway -c "$wl/config" >"$E2E_OUT/sway.log" 2>&1 &
E2E_PIDS+=("$!")
_sway_up() { [ -S "$wl/wayland-1" ] && ls "$wl"/sway-ipc.*.sock >/dev/null 2>&1; }
wait_until 10 _sway_up || e2e_fail "sway did not start: $(tail -n3 "$E2E_OUT/sway.log")"
SWAYSOCK=$(ls "$wl"/sway-ipc.*.sock)
export WAYLAND_DISPLAY=$wl/wayland-1
sm() { timeout 5 swaymsg -s "$SWAYSOCK" "$@" >/dev/null 2>&1; }
e2e_log "sway $(sway --version | awk '{ print $3 }') headless, $WAYLAND_DISPLAY"

# Kestro in host I as nobody (port 260 allowed in the host's namespace
# only), natively on Wayland; KPID[I].
kestro_wl() {
    local i=$1 home
    home=$(kestro_home "$i")
    kestro_prepare "$i" "wl$i" "$SUBNET_BCAST"
    printf '[extra]\r\nhistory=1\r\n' >>"$home/config/Kestro.ini"
    chown -R 65534:65534 "$home"
    in_host "$i" sysctl -qw net.ipv4.ip_unprivileged_port_start=0
    (
        cd "$home/work" || exit 1
        exec ip netns exec "$(host_ns "$i")" "${nobody[@]}" env -i PATH=/usr/bin:/bin HOME="$home" \
            XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_STATE_HOME="$home/state" \
            XDG_RUNTIME_DIR="$home/run" WAYLAND_DISPLAY="$WAYLAND_DISPLAY" QT_QPA_PLATFORM=wayland \
            "$KESTRO_BIN"
    ) >>"$home/kestro$i.log" 2>&1 &
    KPID[i]=$!
    E2E_PIDS+=("${KPID[i]}")
}
# mapped I: kestro I has a window with the desktop entry's app id.
mapped() { sm "[pid=${KPID[$1]} app_id=\"^org\\.kestro\\.kestro\$\"] nop"; }
focused() { sm "[pid=${KPID[$1]} con_id=__focused__] nop"; }

kestro_wl 1
kestro_wl 2
wait_until 20 mapped 1 || e2e_fail "kestro 1 mapped no window with app id org.kestro.kestro; log: $(tail -n5 "$(kestro_home 1)/kestro1.log")"
wait_until 20 mapped 2 || e2e_fail "kestro 2 mapped no window with app id org.kestro.kestro; log: $(tail -n5 "$(kestro_home 2)/kestro2.log")"
e2e_log "both main windows mapped, app id org.kestro.kestro"

# A chat line typed on a keyboard into kestro 1 reaches kestro 2.
sm "[pid=${KPID[1]}] focus"
wait_until 5 focused 1 || e2e_fail "kestro 1 did not take the focus"
line="hello from wayland $$"
# wtype makes a new virtual keyboard: keys sent at once can come before
# the program has its keymap, so it waits half a second first.
wtype -s 500 "$line" -k Return || e2e_fail "wtype failed"
history=$(kestro_home 2)/state/kestro/chat-$(date +%F).txt
_heard() { grep -qF "<wl1> $line" "$history" 2>/dev/null; }
wait_until 10 _heard || e2e_fail "kestro 2 did not get the chat line; its history: $(cat "$history" 2>&1); kestro 1's: $(cat "$(kestro_home 1)/state/kestro/chat-$(date +%F).txt" 2>&1)"
e2e_log "the chat line crossed the subnet"

# second_start I [TOKEN]: another start of kestro I's user, with the token
# a launcher would give it; its output.
second_start() {
    local i=$1 token=${2:-} home
    home=$(kestro_home "$i")
    ip netns exec "$(host_ns "$i")" "${nobody[@]}" env -i PATH=/usr/bin:/bin HOME="$home" \
        XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run" WAYLAND_DISPLAY="$WAYLAND_DISPLAY" \
        QT_QPA_PLATFORM=wayland ${token:+XDG_ACTIVATION_TOKEN="$token"} timeout 20 "$KESTRO_BIN" 2>&1
}

# Without a token the compositor keeps the focus on kestro 1.
out=$(second_start 2)
e2e_log "without a token: $out"
[ "$out" = "Kestro is already running; it was asked to show its window." ] ||
    e2e_fail "without a token the second start said: $out"
sleep 1
focused 1 || e2e_fail "without a token the focus moved"

# With a launcher's token the window comes to the front with the focus.
token=$("$WLTOKEN") || e2e_fail "no activation token from the compositor"
out=$(second_start 2 "$token")
e2e_log "with a token: $out"
[ "$out" = "Kestro is already running; its window was brought to the front." ] ||
    e2e_fail "with a token the second start said: $out"
wait_until 5 focused 2 || e2e_fail "the token did not bring kestro 2's window to the front"
kestro_alive 1 && kestro_alive 2 || e2e_fail "a kestro ended"
e2e_log "PASS"
