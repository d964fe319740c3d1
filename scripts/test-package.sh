#!/usr/bin/env bash
# The Debian package as a user meets it (CI; needs root, installs and then
# purges the package on this machine, so it refuses to run where a kestro
# package is installed already):
#  - cpack -G DEB in the build folder; dpkg -i; the post-install step gave
#    the port helper /usr/libexec/kestro/kestro-bind the capability
#    cap_net_bind_service, and /usr/bin/kestro none;
#  - an ordinary user (a uid of its own, its own HOME and runtime folder)
#    starts the installed program with the desktop entry's Exec line, in a
#    network namespace of the test's own where ports below 1024 stay
#    privileged: it runs without any capability, gets port 260 through the
#    helper (its join leaves from port 260, a peer's who-is-there is
#    answered), leaves no helper process behind, and its mailbox is made in
#    ~/.local/share/kestro;
#  - a second start of that user hands over: it ends with 0, no second join;
#  - tests/e2e/test_capability.sh: no Qt plugin route gives a capability;
#  - where setcap fails, the post-install step says so and names the
#    alternative, and the package still installs;
#  - dpkg -r leaves the user's files alone.
# Prints the package's size, its Depends and the post-install message.
set -uo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=$repo/${BUILD_DIR:-build}
[ "$(id -u)" -eq 0 ] || { echo "test-package: needs root" >&2; exit 1; }
if dpkg-query -W -f='${Status}' kestro 2>/dev/null | grep -q "ok installed"; then
    echo "test-package: a kestro package is installed already; remove it first" >&2
    exit 1
fi
[ -x "$build/kestro" ] && [ -x "$build/bindhelper/kestro-bind" ] && [ -x "$build/tests/e2e/kpeer" ] || scripts/build.sh

export KESTRO_BUILD=$build KESTRO_E2E_OUT=$build/e2e-out/package
# shellcheck source=../tests/e2e/lib/subnet.sh
source tests/e2e/lib/subnet.sh
# shellcheck source=../tests/e2e/lib/checks.sh
source tests/e2e/lib/checks.sh

subnet_up 3
on_exit 'dpkg --purge kestro >/dev/null 2>&1'

# --- the package ------------------------------------------------------------
rm -f "$build"/kestro_*.deb
(cd "$build" && cpack -G DEB >"$E2E_WORK/cpack.log" 2>&1) || { cat "$E2E_WORK/cpack.log"; e2e_fail "cpack"; }
deb=$(ls "$build"/kestro_*.deb)
e2e_log "package $(basename "$deb"): $(stat -c %s "$deb") bytes, installed size $(dpkg-deb -f "$deb" Installed-Size) KiB"
e2e_log "Depends: $(dpkg-deb -f "$deb" Depends)"
dpkg -i "$deb" >"$E2E_WORK/dpkg-i.log" 2>&1 || { cat "$E2E_WORK/dpkg-i.log"; e2e_fail "dpkg -i"; }
check "dpkg -i installs without a complaint of the post-install step" bash -c "! grep -q '^kestro:' '$E2E_WORK/dpkg-i.log'"
helper=/usr/libexec/kestro/kestro-bind
check "the port helper has cap_net_bind_service" test "$(getcap "$helper")" = "$helper cap_net_bind_service=ep"
check "/usr/bin/kestro has no capability" test -z "$(getcap /usr/bin/kestro)"
# The licence where Debian keeps it, machine-readable, saying what LICENSE says.
copyright=/usr/share/doc/kestro/copyright
check "the package installs its copyright file" bash -c "dpkg -L kestro | grep -qx $copyright"
check "... in the machine-readable format, MIT (Expat) for every file" bash -c \
    "head -n1 $copyright | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' &&
     grep -qx 'Copyright: 2026 The Kestro developers' $copyright && grep -c '^License: Expat\$' $copyright | grep -qx 2"
sed -n '/^Permission/,$p' "$repo/LICENSE" >"$E2E_WORK/licence.txt"
sed -n '/^ Permission/,$p' "$copyright" | sed 's/^ //; s/^\.$//' >"$E2E_WORK/copyright-licence.txt"
check "... with the licence text of LICENSE" diff "$E2E_WORK/licence.txt" "$E2E_WORK/copyright-licence.txt"
desktop=$(dpkg -L kestro | grep '^/usr/share/applications/.*\.desktop$')
exec_line=$(sed -n 's/^Exec=//p' "$desktop")
e2e_log "desktop entry $desktop, Exec=$exec_line"
read -r -a exec_argv <<<"$exec_line"

# --- an ordinary user -------------------------------------------------------
uid=$((40000 + $$ % 20000))
while getent passwd "$uid" >/dev/null; do uid=$((uid + 1)); done
chmod 711 "$E2E_WORK"
user_home=$E2E_WORK/home
user_run=$E2E_WORK/run
mkdir -p "$user_home/.config" "$user_run"
printf '[main]\r\npcname=pkguser\r\nsystray=0\r\nbroadcast=%s\r\n' "$SUBNET_BCAST" >"$user_home/.config/Kestro.ini"
chown -R "$uid:$uid" "$user_home" "$user_run"
chmod 700 "$user_run"
k=$(host_addr 1)

check "ports below 1024 are privileged in the test's namespace" \
    test "$(in_host 1 sysctl -n net.ipv4.ip_unprivileged_port_start)" = 1024

heard=$E2E_WORK/peer-heard.txt
bg_in_host 2 "$heard" "$KPEER_BIN" listen --timeout 120 --sport --ready "$E2E_WORK/peer-ready"
wait_until 10 test -e "$E2E_WORK/peer-ready" || e2e_fail "the peer did not start"
joins() { grep -c "kind=8 from=$k name=pkguser " "$heard"; }

# start_as_user LOG: the Exec line as the user would run it from the menu
# (from the home folder, no display needed: offscreen). Pid in BG_PID.
start_as_user() {
    bg_in_host 1 "$E2E_WORK/$1" setpriv --reuid="$uid" --regid="$uid" --clear-groups \
        env -i HOME="$user_home" XDG_RUNTIME_DIR="$user_run" PATH=/usr/bin:/bin QT_QPA_PLATFORM=offscreen \
        sh -c 'cd "$HOME" && exec "$@"' sh "${exec_argv[@]}"
}

start_as_user first.log
first=$BG_PID
check "the user's Kestro joins from port 260" wait_until 20 grep -q "^sport=260 kind=8 from=$k name=pkguser " "$heard"
runs_as_user() { [ "$(awk '/^Uid:/ { print $2 }' "/proc/$first/status")" = "$uid" ]; }
check "it runs with the user's uid" runs_as_user
no_capability() { [ "$(awk '/^Cap(Prm|Eff):/ { print $2 }' "/proc/$first/status" | sort -u)" = 0000000000000000 ]; }
check "it holds no capability" no_capability
no_helper_left() { ! ps -o stat=,comm= --ppid "$first" | grep -E '^Z|kestro-bind'; }
check "the helper it ran is gone: no such child, no zombie" no_helper_left
check "a peer's who-is-there is answered" in_host 3 "$KPEER_BIN" probe --to "$k" --timeout 10
mailbox=$user_home/.local/share/kestro/messages.txt
check "its mailbox was made in ~/.local/share/kestro, owned by the user" \
    bash -c "[ -f '$mailbox' ] && [ \$(stat -c %u '$mailbox') = $uid ]"

start_as_user second.log
second=$BG_PID
second_ends_ok() {
    wait_until 10 _gone "$second" || return 1
    wait "$second"
}
check "a second start ends with status 0" second_ends_ok
check "the second start says it handed over" grep -q "already running" "$E2E_WORK/second.log"
one_join() {
    sleep 1
    [ "$(joins)" = 1 ]
}
check "only one join went on the wire" one_join
kill -TERM "$first"
check "the user's Kestro leaves when it ends" wait_until 10 grep -q "kind=4 from=$k name=pkguser " "$heard"

# --- no Qt plugin route gives a capability -----------------------------------
KESTRO_E2E_OUT=$build/e2e-out/capability bash tests/e2e/test_capability.sh
capability_rc=$?
check "tests/e2e/test_capability.sh passes against the installed package" test "$capability_rc" = 0

# --- where the file system keeps no capabilities ----------------------------
mkdir -p "$E2E_WORK/control" "$E2E_WORK/nocap"
dpkg-deb -e "$deb" "$E2E_WORK/control"
printf '#!/bin/sh\necho "Failed to set capabilities on file" >&2\nexit 1\n' >"$E2E_WORK/nocap/setcap"
chmod +x "$E2E_WORK/nocap/setcap"
PATH="$E2E_WORK/nocap:$PATH" sh "$E2E_WORK/control/postinst" configure >"$E2E_WORK/nocap.log" 2>&1
nocap_rc=$?
e2e_log "the post-install step where setcap fails:"$'\n'"$(cat "$E2E_WORK/nocap.log")"
check "without capabilities the post-install step still succeeds" test "$nocap_rc" = 0
check "... and names the status text and the sysctl alternative" bash -c \
    "grep -q 'Permission denied 10013' '$E2E_WORK/nocap.log' && grep -q 'net.ipv4.ip_unprivileged_port_start=260' '$E2E_WORK/nocap.log'"
check "... and names the helper's file" grep -q "the file system of $helper keeps no file capabilities" "$E2E_WORK/nocap.log"

# --- removal ----------------------------------------------------------------
dpkg -r kestro >"$E2E_WORK/dpkg-r.log" 2>&1
check "dpkg -r removes the program and the helper" test ! -e /usr/bin/kestro -a ! -e "$helper"
check "dpkg -r leaves the user's mailbox and settings" \
    test -f "$mailbox" -a -f "$user_home/.config/Kestro.ini"

((failed == 0))
