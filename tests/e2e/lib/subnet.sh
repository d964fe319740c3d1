# shellcheck shell=bash
# A virtual subnet for end-to-end tests: N hosts (network namespaces) on one
# bridge that lives in a namespace of its own, one Xvfb for all of them, and
# real kestro instances in the hosts. Needs root. Nothing sent inside these
# namespaces can leave them: the hosts have no route but their own /24.
#
#   source "$KESTRO_E2E_LIB/subnet.sh"
#   subnet_up 3              # hosts 1..3 at $SUBNET.1 .. $SUBNET.3; installs the cleanup trap
#   xvfb_up                  # one X server; exports DISPLAY
#   kestro_up 1              # kestro in host 1 named "host1"; sets KPID[1], KWIN[1]
#   kestro_spawn 1 2 DIR -m F  # a second kestro in host 1, another session, mailbox in F
#   in_host 2 CMD...         # run CMD in host 2 (foreground)
#   bg_in_host 2 OUT CMD...  # run CMD in host 2 in the background, output to OUT; pid in $BG_PID
#   kpeer_in_host 2 listen --count 1 ...   # the test peer in host 2
#
# Names:  host_addr I, $SUBNET (e.g. 10.231.57), $SUBNET_BCAST, host_ns I,
#         $E2E_WORK (scratch folder, removed at the end unless E2E_KEEP=1),
#         $E2E_OUT (= $KESTRO_E2E_OUT: screenshots and logs that stay).
# Every wait polls and has a timeout: wait_until SECONDS CMD...
#
# Environment: KESTRO_BUILD (build folder holding kestro and kpeer),
# KESTRO_E2E_OUT (output folder), E2E_KEEP=1 keeps the scratch folder.

set -uo pipefail

# Each run gets a /tmp of its own. An X server keeps its socket and lock file
# there under fixed names (/tmp/.X11-unix/X0, /tmp/.X0-lock) while its
# abstract socket lives in the network namespace, so two runs at once in
# different namespaces can take the same display and remove each other's
# files. A script that parsed its arguments away sets E2E_ARGV first.
# E2E_KEEP=1 keeps the shared /tmp, so the scratch folder outlives the run.
if [ -z "${KESTRO_E2E_PRIVATE_TMP:-}" ] && [ -z "${E2E_KEEP:-}" ] && [ "$(id -u)" -eq 0 ] \
    && command -v unshare >/dev/null; then
    export KESTRO_E2E_PRIVATE_TMP=1
    [ -n "${E2E_ARGV+x}" ] || E2E_ARGV=("$@")
    # A checkout or build folder under /tmp stays reachable: each top folder
    # under /tmp that the run needs is bound into the new /tmp from the old
    # one, reached through the working folder, which the mount leaves behind
    # (so mount must not turn the relative name into /tmp/...).
    e2e_keep_in_tmp=()
    for e2e_path in "$(readlink -f "$0")" "${KESTRO_BUILD:-}" "${KESTRO_E2E_OUT:-}" "${KESTRO_E2E_LIB:-}" "$PWD"; do
        case "$e2e_path" in
        /tmp/?*) e2e_top=${e2e_path#/tmp/}; e2e_keep_in_tmp+=("${e2e_top%%/*}") ;;
        esac
    done
    exec unshare --mount --propagation private -- bash -c '
        keep=$1 back=$2; shift 2
        cd /tmp && mount -t tmpfs -o mode=1777 kestro-e2e-tmp /tmp || exit 1
        for top in $keep; do
            [ -d "/tmp/$top" ] && continue
            mkdir -p "/tmp/$top" && mount --no-canonicalize --bind "$top" "/tmp/$top" || exit 1
        done
        cd "$back" && exec bash "$0" "$@"' "$0" "${e2e_keep_in_tmp[*]:-}" "$PWD" "${E2E_ARGV[@]}"
fi

KESTRO_BUILD=${KESTRO_BUILD:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)/build}
E2E_OUT=${KESTRO_E2E_OUT:-$KESTRO_BUILD/e2e-out/$(basename "${0%.sh}")}
KESTRO_BIN=${KESTRO_BIN:-$KESTRO_BUILD/kestro}
KPEER_BIN=${KPEER_BIN:-$KESTRO_BUILD/tests/e2e/kpeer}

# Unique per run, so parallel or leftover runs never meet: namespaces
# "<tag>br" (the bridge) and "<tag>h<i>" (the hosts).
E2E_TAG=${E2E_TAG:-ke$$x$RANDOM}
SUBNET=${SUBNET:-10.231.$(($$ % 200 + 20))}
SUBNET_BCAST=$SUBNET.255
SUBNET_HOSTS=0
E2E_WORK=
BG_PID=
declare -a KPID=() KWIN=() E2E_PIDS=() E2E_EXIT_HOOKS=()
XVFB_PID=

e2e_log() { printf '[%s] %s\n' "$(date +%T.%3N)" "$*" >&2; }
e2e_fail() {
    e2e_log "FAIL: $*"
    exit 1
}
# A test that cannot run here (no root, a tool missing) says why and exits
# 77, which CTest counts as skipped (SKIP_RETURN_CODE); CI fails on it.
e2e_skip() {
    e2e_log "SKIP: $*"
    exit 77
}

# wait_until SECONDS CMD...: polls CMD every 50 ms; false when it never succeeds.
wait_until() {
    local limit=$1
    shift
    local end=$((${EPOCHREALTIME//[.,]/} + limit * 1000000))
    while :; do
        "$@" && return 0
        ((${EPOCHREALTIME//[.,]/} >= end)) && return 1
        sleep 0.05
    done
}

host_ns() { echo "${E2E_TAG}h$1"; }
host_addr() { echo "$SUBNET.$1"; }
in_host() {
    local i=$1
    shift
    ip netns exec "$(host_ns "$i")" "$@"
}
# bg_in_host I OUTFILE CMD...: the pid is that of CMD itself (ip netns exec execs it).
bg_in_host() {
    local i=$1 out=$2
    shift 2
    ip netns exec "$(host_ns "$i")" "$@" >"$out" 2>&1 &
    BG_PID=$!
    E2E_PIDS+=("$BG_PID")
}
kpeer_in_host() {
    local i=$1
    shift
    in_host "$i" "$KPEER_BIN" "$@"
}
# on_exit CMD: run CMD (a string) at teardown, before the processes are killed.
on_exit() { E2E_EXIT_HOOKS+=("$1"); }

# subnet_up N: the bridge namespace and hosts 1..N.
subnet_up() {
    local n=$1
    [ "$(id -u)" -eq 0 ] || e2e_skip "the virtual subnet needs root"
    E2E_WORK=$(mktemp -d "/tmp/kestro-e2e.XXXXXX")
    mkdir -p "$E2E_OUT"
    trap subnet_down EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM HUP
    ip netns add "${E2E_TAG}br" || e2e_fail "ip netns add"
    ip -n "${E2E_TAG}br" link add br0 type bridge || e2e_fail "bridge"
    ip -n "${E2E_TAG}br" link set br0 up
    local i
    for ((i = 1; i <= n; i++)); do host_add "$i"; done
    e2e_log "subnet $SUBNET.0/24 with $n hosts (namespaces ${E2E_TAG}*)"
}

# host_add I: one more host on the bridge at $SUBNET.I.
host_add() {
    local i=$1 ns
    ns=$(host_ns "$i")
    ip netns add "$ns" || e2e_fail "ip netns add $ns"
    ip -n "${E2E_TAG}br" link add "v$i" type veth peer name eth0 netns "$ns" || e2e_fail "veth $i"
    ip -n "${E2E_TAG}br" link set "v$i" master br0 up
    ip -n "$ns" link set lo up
    ip -n "$ns" addr add "$(host_addr "$i")/24" brd + dev eth0
    ip -n "$ns" link set eth0 up
    ((i > SUBNET_HOSTS)) && SUBNET_HOSTS=$i
    return 0
}

# host_add_addrs I FIRST COUNT: extra addresses $SUBNET.FIRST.. on host I
# (stand-ins for further hosts; the test peer answers from each of them).
host_add_addrs() {
    local i=$1 first=$2 count=$3 k
    {
        for ((k = first; k < first + count; k++)); do
            echo "addr add $SUBNET.$k/32 dev eth0"
        done
    } | ip -n "$(host_ns "$i")" -batch - || e2e_fail "addresses on host $i"
}

# host_del I: host I leaves the subnet; whatever still runs in it is killed.
host_del() {
    local ns pid
    ns=$(host_ns "$1")
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    ip netns delete "$ns" 2>/dev/null
}

# The kernel's view of the socket on UDP port 260 in host I:
# "<bytes waiting> <datagrams dropped>" (nothing when no socket is bound).
_UDP260_READ='while read -ra f; do [[ ${f[1]} == *:0104 ]] || continue;
    echo $((16#${f[4]#*:})) ${f[-1]}; done </proc/net/udp'
udp260_stats() { in_host "$1" bash -c "$_UDP260_READ"; }
udp260_drops() { udp260_stats "$1" | awk '{ d += $2 } END { print d + 0 }'; }

xvfb_up() {
    # Programs in the host namespaces reach the server through its file
    # socket in /tmp/.X11-unix, which every test on the machine shares (the
    # abstract socket, per network namespace, cannot tell two servers apart:
    # -displayfd hands each test in its own namespace display 0). So pick a
    # number whose socket file no other server holds.
    local n
    for ((n = 100 + RANDOM % 800; ; n++)); do
        [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || break
    done
    # -noreset: a window manager connecting as the first client leaves may
    # otherwise meet a server in the middle of its reset.
    Xvfb ":$n" -noreset -nolisten tcp -screen 0 1920x1080x24 >"$E2E_WORK/xvfb.log" 2>&1 &
    XVFB_PID=$!
    export DISPLAY=":$n"
    wait_until 10 test -S "/tmp/.X11-unix/X$n" || e2e_fail "Xvfb did not start: $(tail -n3 "$E2E_WORK/xvfb.log")"
    wait_until 10 xdpyinfo >/dev/null 2>&1 || e2e_fail "Xvfb $DISPLAY not answering"
    e2e_log "Xvfb on $DISPLAY"
}

# kestro_prepare I [NAME [BROADCAST [SYSTRAY]]]: config and working folders of host I.
kestro_prepare() {
    local i=$1 name=${2-host$1} bcast=${3:-$SUBNET_BCAST} systray=${4:-0}
    local home="$E2E_WORK/host$i"
    mkdir -p "$home/config" "$home/work" "$home/run"
    chmod 700 "$home/run"
    printf '[main]\r\npcname=%s\r\nsystray=%s\r\nbroadcast=%s\r\n' "$name" "$systray" "$bcast" >"$home/config/Kestro.ini"
    [ -e "$home/work/messages.txt" ] || : >"$home/work/messages.txt"
}
kestro_home() { echo "$E2E_WORK/host$1"; }
kestro_mailbox() { echo "$E2E_WORK/host$1/work/messages.txt"; }

# kestro_spawn I [SLOT [RUNTIME [ARGS...]]]: start kestro in host I (folders
# from kestro_prepare), pid in KPID[SLOT] (SLOT defaults to I). Kestro runs
# once per user session: a second instance on one host needs a RUNTIME folder
# of its own (another user's session), or it hands over to the first and
# ends. ARGS go to kestro. Does not wait for the window.
kestro_spawn() {
    local i=$1 slot=${2:-$1} home run
    home=$(kestro_home "$i")
    run=${3:-$home/run}
    shift $(($# < 3 ? $# : 3))
    [ -x "$KESTRO_BIN" ] || e2e_fail "no kestro at $KESTRO_BIN"
    mkdir -p "$run" && chmod 700 "$run"
    (
        cd "$home/work" || exit 1
        exec ip netns exec "$(host_ns "$i")" env XDG_CONFIG_HOME="$home/config" \
            XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$run" DISPLAY="$DISPLAY" QT_QPA_PLATFORM=xcb \
            "$KESTRO_BIN" "$@"
    ) >>"$home/kestro$slot.log" 2>&1 &
    KPID[slot]=$!
    E2E_PIDS+=("${KPID[slot]}")
}

# kestro_window PID: the main window of that process (visible, titled "Kestro"),
# the first one mapped.
kestro_window() {
    timeout 5 xdotool search --all --onlyvisible --pid "$1" --name '^Kestro$' 2>/dev/null | head -n1
}
# windows_of PID NAME_REGEX: all visible windows of the process with that title.
# A name from the subnet in a title sits between the invisible isolate marks
# U+2068 and U+2069 ("Send message to \u2068peer2\u2069"): regexes spell them out.
windows_of() {
    timeout 5 xdotool search --all --onlyvisible --pid "$1" --name "$2" 2>/dev/null
}

# kestro_up I [NAME [BROADCAST]]: prepare, start, wait for the main window,
# move it to column I of the screen. KWIN[I] is the window.
kestro_up() {
    local i=$1
    kestro_prepare "$i" "${2-host$i}" "${3:-}"
    kestro_spawn "$i"
    kestro_wait_window "$i"
}
kestro_wait_window() {
    local slot=$1 w=
    _kw() { w=$(kestro_window "${KPID[slot]}") && [ -n "$w" ]; }
    wait_until 20 _kw || e2e_fail "no window of kestro $slot (pid ${KPID[slot]}); log: $(tail -n5 "$E2E_WORK"/host*/kestro"$slot".log 2>/dev/null)"
    KWIN[slot]=$w
    place_window "$w" "$slot"
    e2e_log "kestro $slot: pid ${KPID[slot]} window $w"
}
# place_window WIN SLOT: columns of 600 pixels, no window manager to do it.
place_window() {
    local col=$((($2 - 1) % 3)) row=$((($2 - 1) / 3))
    xdotool windowmove "$1" $((col * 620)) $((row * 520))
    wait_until 5 _at "$1" $((col * 620)) $((row * 520)) || e2e_log "window $1 did not move"
}
_at() { xdotool getwindowgeometry "$1" 2>/dev/null | grep -q "Position: $2,$3 "; }

kestro_alive() { kill -0 "${KPID[$1]}" 2>/dev/null; }

# kestro_stop SLOT: SIGTERM (the program then broadcasts its leave), wait up to 10 s.
kestro_stop() {
    local pid=${KPID[$1]}
    kill -TERM "$pid" 2>/dev/null
    wait_until 10 _gone "$pid" || { kill -KILL "$pid" 2>/dev/null; e2e_log "kestro $1 killed"; }
}
_gone() { ! kill -0 "$1" 2>/dev/null; }

# Screenshot of the whole screen, or of one window (raised first).
screenshot() { import -window root "$E2E_OUT/$1.png" 2>/dev/null || e2e_log "screenshot $1 failed"; }
screenshot_window() {
    xdotool windowraise "$1" 2>/dev/null
    import -window "$1" "$E2E_OUT/$2.png" 2>/dev/null || e2e_log "screenshot $2 failed"
}

subnet_down() {
    local rc=$? hook pid ns
    trap - EXIT INT TERM HUP
    for hook in "${E2E_EXIT_HOOKS[@]}"; do eval "$hook" || true; done
    for pid in "${E2E_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    for pid in "${E2E_PIDS[@]}"; do
        wait_until 5 _gone "$pid" || kill -KILL "$pid" 2>/dev/null
    done
    # Anything else still running in our namespaces was started by this test.
    for ns in $(ip netns list 2>/dev/null | awk -v t="$E2E_TAG" 'index($1, t) == 1 { print $1 }'); do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
        ip netns delete "$ns" 2>/dev/null
    done
    if [ -n "$XVFB_PID" ]; then
        kill -TERM "$XVFB_PID" 2>/dev/null
        wait_until 5 _gone "$XVFB_PID" || kill -KILL "$XVFB_PID" 2>/dev/null
    fi
    if [ -n "$E2E_WORK" ] && [ -d "$E2E_WORK" ]; then
        cp "$E2E_WORK"/host*/kestro*.log "$E2E_OUT/" 2>/dev/null
        if [ "$rc" -ne 0 ] || [ "${E2E_KEEP:-0}" = 1 ]; then
            cp -r "$E2E_WORK" "$E2E_OUT/work" 2>/dev/null
        fi
        rm -rf "$E2E_WORK"
    fi
    e2e_log "teardown done (exit $rc)"
    exit "$rc"
}
