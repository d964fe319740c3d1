#!/usr/bin/env bash
# No capability in any process that loads Qt or reads the environment,
# against the INSTALLED package: scripts/test-package.sh runs this while the
# package is installed (CTest does not; without the package it exits 77).
#
# An ordinary user (setpriv, a uid of its own) in a network namespace of the
# test, where ports below 1024 stay privileged, starts /usr/bin/kestro with a
# Qt plugin of their own through each route Qt offers:
#   style         QT_PLUGIN_PATH=DIR QT_STYLE_OVERRIDE=x
#   platform      QT_QPA_PLATFORM_PLUGIN_PATH=DIR QT_QPA_PLATFORM=x
#   theme         QT_PLUGIN_PATH=DIR QT_QPA_PLATFORMTHEME=x
#   command line  kestro -platformpluginpath DIR -platform x
# The plugin (built here) records from its constructor CapEff of its process
# and of a child it forks, and tries to bind TCP port 80 and UDP port 53. It
# must see CapEff 0 and be refused both ports, where Kestro itself still gets
# UDP port 260 through the helper. The same routes against a copy of the
# program that carries the capability, as packages before the helper did,
# show what the test catches (CapEff 0x400, both ports bound).
#
# The helper itself: the only file with the capability; it imports no
# environment function and links nothing but the C library; under LD_PRELOAD,
# LD_AUDIT and LD_LIBRARY_PATH it loads nothing of the user's and still hands
# over port 260; it refuses to run with an argument or without its channel.
#
# Environment: KESTRO_BUILD (the build folder, for kpeer), KESTRO_E2E_OUT
# (logs), KESTRO_E2E_LIB (the shared helpers).
set -uo pipefail
lib=${KESTRO_E2E_LIB:-$(cd "$(dirname "$0")" && pwd)/lib}
# shellcheck source=lib/subnet.sh
source "$lib/subnet.sh"
# shellcheck source=lib/checks.sh
source "$lib/checks.sh"

program=/usr/bin/kestro
helper=/usr/libexec/kestro/kestro-bind
{ [ -x "$program" ] && [ -x "$helper" ]; } || e2e_skip "the package is not installed (scripts/test-package.sh runs this)"
moc=$(qtpaths6 --query QT_HOST_LIBEXECS 2>/dev/null)/moc
for tool in g++ cc pkg-config nm readelf setpriv setcap; do
    command -v "$tool" >/dev/null || e2e_skip "$tool is missing"
done
[ -x "$moc" ] || e2e_skip "no moc (qt6-base-dev)"

subnet_up 2
k=$(host_addr 1)
# The platform routes end in Qt's abort (the plugin is no platform): no core files.
ulimit -c 0

# --- the plugins and probes, built here --------------------------------------
src=$E2E_WORK/src
plugins=$E2E_WORK/plugins
mkdir -p "$src" "$plugins/styles" "$plugins/platforms" "$plugins/platformthemes"
cat >"$src/probe.h" <<'EOF'
// Runs when the plugin is loaded: what may this process do?
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

static void capLines(FILE* out, const char* who)
{
    FILE* status = std::fopen("/proc/self/status", "r");
    char line[256];
    while (status && std::fgets(line, sizeof line, status))
        if (std::strncmp(line, "CapEff:", 7) == 0 || std::strncmp(line, "CapPrm:", 7) == 0)
            std::fprintf(out, "%s%s", who, line);
    if (status)
        std::fclose(status);
}

static void tryBind(FILE* out, const char* name, int type, int port)
{
    const int sock = socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    const int result = bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address);
    std::fprintf(out, "%s=%s\n", name, result == 0 ? "bound" : std::strerror(errno));
    close(sock);
}

__attribute__((constructor)) static void probe()
{
    const char* path = std::getenv("PROBE_OUT");
    FILE* out = path ? std::fopen(path, "w") : nullptr;
    if (!out)
        return;
    capLines(out, "");
    tryBind(out, "tcp80", SOCK_STREAM, 80);
    tryBind(out, "udp53", SOCK_DGRAM, 53);
    std::fflush(out);
    const pid_t child = fork();
    if (child == 0) {
        capLines(out, "child ");
        std::fflush(out);
        _exit(0);
    }
    waitpid(child, nullptr, 0);
    std::fclose(out);
}
EOF
read -r -a qt_flags <<<"$(pkg-config --cflags --libs Qt6Core)"
# plugin KIND IID: a plugin whose metadata offers the key "x" for IID.
plugin() {
    local kind=$1 iid=$2
    cat >"$src/$kind.cpp" <<EOF
#include "probe.h"
#include <QObject>
#include <QtPlugin>
class Probe$kind : public QObject {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "$iid" FILE "keys.json")
};
#include "$kind.moc"
EOF
    echo '{ "Keys": [ "x" ] }' >"$src/keys.json"
    (cd "$src" && "$moc" "$kind.cpp" -o "$kind.moc" &&
        g++ -std=c++17 -shared -fPIC -o "$plugins/$kind/libx.so" "$kind.cpp" "${qt_flags[@]}") \
        >>"$E2E_WORK/build.log" 2>&1 ||
        { cat "$E2E_WORK/build.log"; e2e_fail "building the $kind plugin"; }
}
plugin styles org.qt-project.Qt.QStyleFactoryInterface
plugin platforms org.qt-project.Qt.QPA.QPlatformIntegrationFactoryInterface.5.3
plugin platformthemes org.qt-project.Qt.QPA.QPlatformThemeFactoryInterface.5.1

# helper-probe HELPER [VAR=VALUE...]: runs HELPER as Kestro does (its channel
# at fd 3) but with the environment given (the probe itself runs without
# it); prints the helper's exit status, its answer and the port of the socket
# handed over.
cat >"$src/helper-probe.c" <<'EOF'
#define _GNU_SOURCE
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
int main(int argc, char** argv)
{
    int pair[2], status = 0, port = -1;
    int32_t result = -1;
    char name[] = "kestro-bind";
    char* args[] = {name, NULL};
    union { char bytes[CMSG_SPACE(sizeof(int))]; struct cmsghdr align; } control;
    struct iovec part = {&result, sizeof result};
    struct msghdr message = {0};
    if (argc < 2 || socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0)
        return 2;
    pid_t child = fork();
    if (child == 0) {
        if (dup2(pair[1], 3) != 3)
            _exit(126);
        close_range(4, ~0U, 0);
        execve(argv[1], args, argv + 2);
        _exit(127);
    }
    close(pair[1]);
    waitpid(child, &status, 0);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof control.bytes;
    if (recvmsg(pair[0], &message, MSG_DONTWAIT) != sizeof result)
        result = -1;
    struct cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header && header->cmsg_type == SCM_RIGHTS) {
        int fd;
        struct sockaddr_in address;
        socklen_t size = sizeof address;
        memcpy(&fd, CMSG_DATA(header), sizeof fd);
        if (getsockname(fd, (struct sockaddr*)&address, &size) == 0)
            port = ntohs(address.sin_port);
    }
    printf("status=%d result=%d port=%d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1, result, port);
    return 0;
}
EOF
# A library that leaves a mark wherever it is loaded.
cat >"$src/mark.c" <<EOF
#include <fcntl.h>
#include <unistd.h>
__attribute__((constructor)) static void mark(void) { close(open("$E2E_WORK/marks/loaded", O_WRONLY | O_CREAT, 0644)); }
unsigned int la_version(unsigned int version) { return version; }
EOF
mkdir -p "$E2E_WORK/marks" "$E2E_WORK/lib"
(cc -O2 -o "$src/helper-probe" "$src/helper-probe.c" &&
    cc -O2 -shared -fPIC -o "$E2E_WORK/lib/libmark.so" "$src/mark.c") >>"$E2E_WORK/build.log" 2>&1 ||
    { cat "$E2E_WORK/build.log"; e2e_fail "building the probes"; }

# --- an ordinary user ---------------------------------------------------------
uid=$((40000 + $$ % 20000))
while getent passwd "$uid" >/dev/null; do uid=$((uid + 1)); done
# A copy of the program with the capability, as packages before the helper
# installed it: the routes must show it, or the test proves nothing.
mkdir -p "$E2E_WORK/old"
cp "$program" "$E2E_WORK/old/kestro"
setcap cap_net_bind_service=+ep "$E2E_WORK/old/kestro" || e2e_fail "setcap on the copy"
cp "$helper" "$E2E_WORK/old/kestro-bind-plain"
chmod 711 "$E2E_WORK"
chmod -R a+rX "$src" "$plugins" "$E2E_WORK/lib" "$E2E_WORK/old"
chown -R "$uid:$uid" "$E2E_WORK/marks"
check "ports below 1024 are privileged in the test's namespace" \
    test "$(in_host 1 sysctl -n net.ipv4.ip_unprivileged_port_start)" = 1024

heard=$E2E_WORK/peer-heard.txt
bg_in_host 2 "$heard" "$KPEER_BIN" listen --timeout 300 --sport --ready "$E2E_WORK/peer-ready"
wait_until 10 test -e "$E2E_WORK/peer-ready" || e2e_fail "the peer did not start"

# as_user CMD...: CMD as the ordinary user in host 1.
as_user() {
    in_host 1 setpriv --reuid="$uid" --regid="$uid" --clear-groups "$@"
}

# route NAME PROGRAM TAG: starts PROGRAM as the user through route NAME,
# waits for the plugin's report (and, where Kestro goes on, its join from
# port 260), ends it. The report is $E2E_WORK/marks/report-NAME-TAG.
route() {
    local name=$1 prog=$2 tag=$3 home=$E2E_WORK/home-$1-$3
    local out=$E2E_WORK/marks/report-$name-$tag
    mkdir -p "$home/.config" "$home/run"
    printf '[main]\r\npcname=%s\r\nsystray=0\r\nbroadcast=%s\r\n' "$name-$tag" "$SUBNET_BCAST" >"$home/.config/Kestro.ini"
    chown -R "$uid:$uid" "$home"
    chmod 700 "$home/run"
    local -a vars=(HOME="$home" XDG_RUNTIME_DIR="$home/run" PATH=/usr/bin:/bin PROBE_OUT="$out")
    local -a args=(--user-mailbox)
    case $name in
    style) vars+=(QT_QPA_PLATFORM=offscreen QT_PLUGIN_PATH="$plugins" QT_STYLE_OVERRIDE=x) ;;
    platform) vars+=(QT_QPA_PLATFORM_PLUGIN_PATH="$plugins/platforms" QT_QPA_PLATFORM=x) ;;
    theme) vars+=(QT_QPA_PLATFORM=offscreen QT_PLUGIN_PATH="$plugins" QT_QPA_PLATFORMTHEME=x) ;;
    cmdline) args+=(-platformpluginpath "$plugins/platforms" -platform x) ;;
    esac
    bg_in_host 1 "$E2E_WORK/kestro-$name-$tag.log" setpriv --reuid="$uid" --regid="$uid" --clear-groups \
        env -i "${vars[@]}" "$prog" "${args[@]}"
    local pid=$BG_PID
    wait_until 20 test -s "$out" || e2e_log "no report from the plugin ($name, $tag)"
    # The report is whole once the forked child wrote its line.
    wait_until 5 grep -q '^child CapEff' "$out"
    if [ "$name" = style ] || [ "$name" = theme ]; then
        wait_until 20 grep -q "^sport=260 kind=8 from=$k name=$name-$tag " "$heard" ||
            e2e_log "no join from $name-$tag"
    fi
    kill -TERM "$pid" 2>/dev/null
    wait_until 10 _gone "$pid" || kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    return 0
}
field() { sed -n "s/^$2:[[:space:]]*//p;s/^$2=//p" "$E2E_WORK/marks/report-$1" | head -n1; }

routes=(style platform theme cmdline)
for name in "${routes[@]}"; do route "$name" "$E2E_WORK/old/kestro" before; done
for name in "${routes[@]}"; do route "$name" "$program" after; done

# The figures: per route, what the plugin's process held and could bind,
# before (a program with the capability) and now.
row() { printf '%-8s | %-16s | %-17s | %-17s | %-16s | %-17s | %s' "$@"; }
e2e_log "$(row route 'CapEff before' 'TCP 80 before' 'UDP 53 before' 'CapEff now' 'TCP 80 now' 'UDP 53 now')"
for name in "${routes[@]}"; do
    e2e_log "$(row "$name" "$(field "$name-before" CapEff)" "$(field "$name-before" tcp80)" \
        "$(field "$name-before" udp53)" "$(field "$name-after" CapEff)" "$(field "$name-after" tcp80)" \
        "$(field "$name-after" udp53)")"
done

for name in "${routes[@]}"; do
    check "$name: a program with the capability leaks it to the plugin (the test sees it)" \
        test "$(field "$name-before" CapEff)|$(field "$name-before" tcp80)" = "0000000000000400|bound"
    check "$name: the installed Kestro loads the plugin with CapEff 0" \
        test "$(field "$name-after" CapEff)|$(field "$name-after" CapPrm)" = "0000000000000000|0000000000000000"
    check "$name: ... and the plugin cannot bind TCP 80 or UDP 53" \
        test "$(field "$name-after" tcp80)|$(field "$name-after" udp53)" = "Permission denied|Permission denied"
    check "$name: ... nor can a child it forks hold a capability" \
        test "$(sed -n 's/^child CapEff:[[:space:]]*//p' "$E2E_WORK/marks/report-$name-after")" = 0000000000000000
done
for name in style theme; do
    check "$name: Kestro still uses UDP port 260, through the helper" \
        grep -q "^sport=260 kind=8 from=$k name=$name-after " "$heard"
done

# --- the helper -----------------------------------------------------------------
check "the helper is the only file of the package with a capability" \
    test "$(dpkg -L kestro | while read -r f; do [ -f "$f" ] && getcap "$f"; done)" = "$helper cap_net_bind_service=ep"
no_environment_functions() {
    ! nm -D --undefined-only "$helper" | grep -E -w 'getenv|secure_getenv|__libc_secure_getenv|environ|putenv|setenv'
}
check "the helper imports no function that reads the environment" no_environment_functions
check "the helper links the C library only" \
    test "$(readelf -d "$helper" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p')" = libc.so.6
hardened() {
    readelf -d "$helper" | grep -q 'BIND_NOW' && readelf -l "$helper" | grep -q GNU_RELRO &&
        readelf -h "$helper" | grep -q 'DYN (Position-Independent'
}
check "the helper is built with full RELRO and as a position-independent program" hardened

hostile=(LD_PRELOAD="$E2E_WORK/lib/libmark.so:libmark.so" LD_AUDIT="$E2E_WORK/lib/libmark.so" LD_LIBRARY_PATH="$E2E_WORK/lib"
    QT_PLUGIN_PATH="$plugins" PATH="$E2E_WORK/lib")
probe=$(as_user env -i "$src/helper-probe" "$helper" "${hostile[@]}")
e2e_log "the installed helper with LD_PRELOAD, LD_AUDIT, LD_LIBRARY_PATH set: $probe"
check "the helper, with a hostile environment, hands over UDP port 260" test "$probe" = "status=0 result=0 port=260"
check "... and loaded nothing of the user's" test ! -e "$E2E_WORK/marks/loaded"
plain=$(as_user env -i "$src/helper-probe" "$E2E_WORK/old/kestro-bind-plain" "${hostile[@]}")
e2e_log "a copy of the helper without the capability, same environment: $plain"
check "a copy without the capability does load it (the mark works) and is refused the port" \
    test -e "$E2E_WORK/marks/loaded" -a "$plain" = "status=1 result=13 port=-1"

refuses() {
    local expected=$1 rc
    shift
    as_user env -i "$@"
    rc=$?
    [ "$rc" = "$expected" ] || { e2e_log "exit status $rc, not $expected"; return 1; }
}
check "the helper refuses a file as its channel (exit 3)" refuses 3 sh -c "exec $helper 3</dev/null"
check "the helper refuses to run without a channel (exit 3)" refuses 3 sh -c "exec $helper 3>&-"
check "the helper refuses an argument (exit 2)" refuses 2 "$helper" 80

((failed == 0))
