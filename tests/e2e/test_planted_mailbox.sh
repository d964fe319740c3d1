#!/usr/bin/env bash
# Files another local user plants where a victim starts Kestro: in shared
# folders (0777, not sticky) a planter leaves "messages.txt" as a link to the
# victim's ~/.bashrc, as a file of the planter's own holding fake mail, and
# as a FIFO. The victim, an ordinary user (setpriv), starts kestro in each
# folder inside a test namespace. Each time the start shows one error box
# (no hang), and a mail from the subnet whose text would be a shell command
# lands in the victim's per-user mailbox (0600 in a 0700 folder), never in
# .bashrc nor in the planter's file; the planter's fake mail is not shown to
# the victim. SIGTERM ends Kestro, the FIFO case included, even while the
# start-up error box is open.
#
# Environment: KESTRO_BUILD, KESTRO_E2E_OUT, KESTRO_E2E_LIB (see test_program.sh).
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
[ -x "$KPEER_BIN" ] || e2e_skip "no test peer at $KPEER_BIN"
for tool in useradd userdel setpriv xdotool xprop xclip; do
    command -v "$tool" >/dev/null || e2e_skip "$tool is missing"
done

subnet_up 2
xvfb_up
k=$(host_addr 1)
# The victim binds port 260 without a capability, in this namespace only.
in_host 1 sysctl -qw net.ipv4.ip_unprivileged_port_start=0 || e2e_fail "sysctl in the test namespace"

# Two local users of the test's own, in a folder every user can reach (the
# scratch folder is root's alone). They leave with the test.
base=/tmp/kestro-planted.$$
victim=kv$$
planter=kp$$
mkdir -p "$base" && chmod 755 "$base"
useradd -M -d "$base/$victim" -s /bin/sh "$victim" || e2e_fail "useradd $victim"
useradd -M -d "$base/$planter" -s /bin/sh "$planter" || { userdel "$victim"; e2e_fail "useradd $planter"; }
users_down() {
    local pid
    for pid in "${KPID[@]}"; do kill -KILL "$pid" 2>/dev/null; done
    for pid in "${KPID[@]}"; do wait_until 5 _gone "$pid"; done
    userdel -f "$victim" 2>/dev/null
    userdel -f "$planter" 2>/dev/null
    rm -rf "$base"
}
on_exit users_down

home=$base/$victim
mkdir -p "$home/.config" "$home/run"
printf 'export PATH\n' >"$home/.bashrc"
printf '[main]\r\npcname=victim\r\nsystray=0\r\nbroadcast=%s\r\n' "$SUBNET_BCAST" >"$home/.config/Kestro.ini"
chown -R "$victim:$victim" "$home"
chmod 700 "$home/run"
cp "$home/.bashrc" "$E2E_WORK/bashrc.before"
mailbox=$home/.local/share/kestro/messages.txt

as_planter() { setpriv --reuid="$planter" --regid="$planter" --clear-groups "$@"; }
for kind in link file fifo sigterm; do
    mkdir -p "$base/shared-$kind" && chmod 0777 "$base/shared-$kind"
done
as_planter ln -s "$home/.bashrc" "$base/shared-link/messages.txt" || e2e_fail "planting the link"
as_planter sh -c "umask 0; printf 'FROM : boss\r\n--------\r\nfake mail $$\r\n---------\r\n\r\n\r\n' >'$base/shared-file/messages.txt'" ||
    e2e_fail "planting the file"
as_planter mkfifo -m 0666 "$base/shared-fifo/messages.txt" || e2e_fail "planting the FIFO"
as_planter mkfifo -m 0666 "$base/shared-sigterm/messages.txt" || e2e_fail "planting the FIFO"
cp "$base/shared-file/messages.txt" "$E2E_WORK/planted.before"

# victim_start SLOT FOLDER: the victim's kestro in host 1, started in FOLDER.
victim_start() {
    bg_in_host 1 "$E2E_WORK/victim$1.log" setpriv --reuid="$victim" --regid="$victim" --clear-groups \
        env -i -C "$2" HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$home/run" \
        DISPLAY="$DISPLAY" QT_QPA_PLATFORM=xcb DBUS_SESSION_BUS_ADDRESS="unix:path=$home/run/no-bus" \
        ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} ${UBSAN_OPTIONS:+UBSAN_OPTIONS="$UBSAN_OPTIONS"} \
        "$KESTRO_BIN"
    KPID[$1]=$BG_PID
}
# kestro_windows PID dialog|normal: its visible windows titled "Kestro" of that type.
kestro_windows() {
    local w
    for w in $(windows_of "$1" '^Kestro$'); do
        if xprop -id "$w" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q _NET_WM_WINDOW_TYPE_DIALOG; then
            [ "$2" = dialog ] && echo "$w"
        else
            [ "$2" = normal ] && echo "$w"
        fi
    done
}
# The start-up error box: shown, then confirmed with Enter.
BOX=
error_box_shown() { BOX=$(kestro_windows "$1" dialog | head -n1) && [ -n "$BOX" ]; }
confirm_box() {
    xdotool windowfocus --sync "$BOX" 2>/dev/null
    xdotool key Return
}
main_window_shown() { MAIN=$(kestro_windows "$1" normal | head -n1) && [ -n "$MAIN" ]; }
stored() { grep -q "$1" "$mailbox" 2>/dev/null; }
mode_owner() { stat -c '%a %U' "$1"; }

slot=0
for kind in link file fifo; do
    slot=$((slot + 1))
    e2e_log "--- messages.txt planted as a $kind"
    victim_start "$slot" "$base/shared-$kind"
    pid=${KPID[$slot]}
    check "$kind: the start shows an error box, no hang" wait_until 20 error_box_shown "$pid"
    screenshot "planted-$kind-box"
    confirm_box
    MAIN=
    check "$kind: then the main window" wait_until 20 main_window_shown "$pid"

    text="id > /tmp/planted-$kind-$$ #"
    in_host 2 "$KPEER_BIN" send mail --to "$k" --name mallory --text "$text"
    check "$kind: the mail lands in the victim's own mailbox" wait_until 10 stored "$text"
    check "$kind: ~/.bashrc is untouched" cmp -s "$home/.bashrc" "$E2E_WORK/bashrc.before"
    check "$kind: the planter's file is untouched" cmp -s "$base/shared-file/messages.txt" "$E2E_WORK/planted.before"
    check "$kind: the planted file is still the planter's" test "$(stat -c %U "$base/shared-$kind/messages.txt")" = "$planter"
    check "$kind: the mailbox is the victim's alone" test "$(mode_owner "$mailbox")" = "600 $victim"
    check "$kind: in a folder of the victim's alone" test "$(mode_owner "$(dirname "$mailbox")")" = "700 $victim"

    if [ "$kind" = file ]; then
        # What the victim reads is the victim's mail, not the planter's.
        # The new-mail notice first: it may hold the main window's input.
        if wait_until 5 error_box_shown "$pid"; then confirm_box; fi
        ui_button "$MAIN" read
        msgs=$(ui_wait_window "$pid" '^Messages$') || { screenshot planted-file-read; e2e_fail "no Messages window"; }
        shown=$(ui_read "$msgs" 200 150)
        check "file: the Messages window shows the mail that came" grep -qF "$text" <<<"$shown"
        check "file: ... and not the planter's fake mail" bash -c "! grep -q 'fake mail $$' <<<\"\$1\"" _ "$shown"
    fi

    kill -TERM "$pid"
    check "$kind: SIGTERM ends Kestro" wait_until 10 _gone "$pid"
    check "$kind: ~/.bashrc is still untouched at the end" cmp -s "$home/.bashrc" "$E2E_WORK/bashrc.before"
done

e2e_log "--- SIGTERM while the start-up error box is open"
victim_start 9 "$base/shared-sigterm"
check "sigterm: the error box is shown" wait_until 20 error_box_shown "${KPID[9]}"
kill -TERM "${KPID[9]}"
check "sigterm: SIGTERM ends Kestro with the box open" wait_until 10 _gone "${KPID[9]}"

((failed == 0))
