#!/usr/bin/env bash
# Whole-process benchmarks of kestro on a virtual subnet (namespaces on a
# private bridge, one Xvfb); prints one table. Needs root.
#
#   bench/run.sh [--smoke] [--mail-only] [--flood-only] [--link-only] [--transfer-only] [--build DIR] [--out DIR]
#
# Full run (about four minutes): chat burst of 10 senders x 1,000 lines into
# two instances beside a plain receive loop (bench/ceiling_recv), presence
# storm of 250 answers to one who-is-there, start-up to the join datagram
# (median of 10), 30 idle seconds, memory growth per 10,000 pool lines,
# 20,000 distinct joins at full speed followed by one who-is-there.
# Mail: start with a 1 GB mailbox (exec to the join, memory), then "Read
# mail" on it (time to the Messages window, peak memory, longest stall).
# 1,000 mails at full speed from one address into a 5 MB and a 50 MB
# mailbox: time from the burst's end to the answer of a who-is-there, how
# many were stored (the limits store a burst of 50 per address), the longest
# stall, memory growth and the notice windows left open; then 40 addresses
# at once (the total limit). A stall is the slowest answer to who-is-there
# questions asked every 20 ms, from 16 addresses in turn (each address stays
# within the answer limit). --mail-only runs just these.
# Floods: 1,000,000 chat lines of 300 bytes at full speed into an instance
# (memory growth, longest stall, what the pool keeps), then 100,000 joins
# with distinct names (memory growth, rows listed). --flood-only runs just
# these.
# Link: start-up with the link off, on for the first time (a new key) and on
# again (the key loaded), exec to the join (median of 10 each, in turns);
# mail over the link from a link peer without a window (tests/e2e/klink) into
# an instance: the time from sendMail to the acknowledgement (p50/p99 of 200,
# one after another), 1,000 mails at once (all acknowledged, each stored
# once); 200 scripted link peers (kpeer linkpeers, each from its own
# address): memory growth and CPU in 30 seconds. --link-only runs just these.
# Files: one file of TRANSFER_MB (2,048 MiB) random bytes, made on the fly
# in a folder on disk (TRANSFER_DIR), copied into the run's memory-backed
# /tmp (one copy at a time) from host 2 to host 1 by a
# plain TCP copy (socat), a TLS 1.3 copy (socat with OpenSSL, a throw-away
# certificate), over the link from klink to klink, and from klink into a
# Kestro that takes files from a verified computer without asking while
# host 4 asks it who-is-there every 20 ms (p50/p99/max of the answers);
# then TRANSFER_FILES (10,000) files of 1 to 64 KiB as one folder (made in
# /tmp), klink to klink. MB/s (10^6 bytes a second): socat from its start to the copy
# closed; the link from the offer's acceptance to the receiver closing the
# channel once it named the last file (and, beside it, from the offer,
# counting the sender's hashing); the link's ratio to the copies and the small files'
# ratio to the big one, RSS growth of both sides (peak - start); each copy
# is compared with its source by SHA-256. --transfer-only runs just these.
# --smoke: the same steps with small numbers, a few seconds (run by CTest);
# it fails when a line, a row, a join or a mail is missing.
# KESTRO_BIN=... measures another build of kestro with this script's tools.
set -uo pipefail
E2E_ARGV=("$@") # lib/subnet.sh starts the script again in a /tmp of its own
here=$(cd "$(dirname "$0")" && pwd)
mode=full
mail_only=0
flood_only=0
link_only=0
transfer_only=0
build=${KESTRO_BUILD:-$here/../build}
out=
while (($#)); do
    case $1 in
    --smoke) mode=smoke ;;
    --mail-only) mail_only=1 ;;
    --flood-only) flood_only=1 ;;
    --link-only) link_only=1 ;;
    --transfer-only) transfer_only=1 ;;
    --build) build=$2; shift ;;
    --out) out=$2; shift ;;
    *) echo "usage: $0 [--smoke] [--mail-only] [--flood-only] [--link-only] [--transfer-only] [--build DIR] [--out DIR]" >&2; exit 2 ;;
    esac
    shift
done
export KESTRO_BUILD=$(cd "$build" && pwd)
export KESTRO_E2E_OUT=${out:-${KESTRO_E2E_OUT:-$KESTRO_BUILD/bench-out/$mode}}
CEILING_BIN=$KESTRO_BUILD/bench/ceiling_recv

if [ "$mode" = full ]; then
    SENDERS=10 LINES=1000 STORM=250 STARTS=10 IDLE=30 INSTANCES=2 JOINS=20000
    MAILS=${MAILS:-1000} MAILBOX_MB=(${MAIL_SIZES:-5 50}) MAIL_WAIT=60
    BIG_MB=${BIG_MB:-1024} READ_WAIT=150 SPREAD=40 SPREAD_MAILS=100
    FLOOD_LINES=${FLOOD_LINES:-1000000} FORGED=${FORGED:-100000}
    LINK_LATENCY=200 LINK_BURST=${LINK_BURST:-1000} LINK_PEERS=200 LINK_STARTS=10 LINK_IDLE=30
    TRANSFER_MB=${TRANSFER_MB:-2048} TRANSFER_FILES=${TRANSFER_FILES:-10000}
else
    SENDERS=2 LINES=50 STORM=20 STARTS=2 IDLE=2 INSTANCES=2 JOINS=500
    MAILS=${MAILS:-30} MAILBOX_MB=(${MAIL_SIZES:-1}) MAIL_WAIT=30
    BIG_MB=${BIG_MB:-20} READ_WAIT=30 SPREAD=4 SPREAD_MAILS=20
    FLOOD_LINES=${FLOOD_LINES:-3000} FORGED=${FORGED:-5000}
    LINK_LATENCY=10 LINK_BURST=${LINK_BURST:-30} LINK_PEERS=20 LINK_STARTS=2 LINK_IDLE=2
    TRANSFER_MB=${TRANSFER_MB:-16} TRANSFER_FILES=${TRANSFER_FILES:-200}
fi
TRANSFER_DIR=${TRANSFER_DIR:-$KESTRO_BUILD/bench-transfer.$$} # on disk, like BIG_DIR
BIG_DIR=${BIG_DIR:-$KESTRO_BUILD/bench-big.$$} # on disk, not in the test's memory-backed /tmp
TOTAL=$((SENDERS * LINES))

# shellcheck source=../tests/e2e/lib/subnet.sh
source "$here/../tests/e2e/lib/subnet.sh"
# shellcheck source=../tests/e2e/lib/ui.sh
source "$here/../tests/e2e/lib/ui.sh"
# shellcheck source=../tests/e2e/lib/link.sh
source "$here/../tests/e2e/lib/link.sh"
# shellcheck source=../tests/e2e/lib/transfer.sh
source "$here/../tests/e2e/lib/transfer.sh"

for bin in "$KESTRO_BIN" "$KPEER_BIN" "$KLINK_BIN" "$CEILING_BIN"; do
    [ -x "$bin" ] || { echo "missing $bin (build the kestro, kpeer, klink and ceiling_recv targets)" >&2; exit 2; }
done
if ((transfer_only)) || [ "$mode" = full ]; then
    for tool in socat openssl perl; do
        command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup-debian.sh installs it)" >&2; exit 2; }
    done
fi

declare -A R=() # results by key
failures=0
missed() { e2e_log "MISSED: $*"; failures=$((failures + 1)); }

SENDER0=10 # sender hosts are 11 .. 10+SENDERS
subnet_up "$INSTANCES"
host_add 3
for ((s = 1; s <= SENDERS; s++)); do host_add $((SENDER0 + s)); done
xvfb_up

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
now_us() { echo "${EPOCHREALTIME//[.,]/}"; }

# run_burst HOSTS...: the senders broadcast; waits until they are done and
# every given host has read its socket empty. Sets BURST_US (start to drained).
run_burst() {
    local hosts=("$@") s t0 pids=() h drained
    t0=$(now_us)
    for ((s = 1; s <= SENDERS; s++)); do
        in_host $((SENDER0 + s)) "$KPEER_BIN" burst --to "$SUBNET_BCAST" --count "$LINES" \
            --name "s$s" --prefix "s$s-" >"$E2E_WORK/burst$s.out" 2>&1 &
        pids+=($!)
    done
    for s in "${pids[@]}"; do wait "$s"; done
    _drained() {
        for h in "${hosts[@]}"; do
            [ "$(udp260_stats "$h" | awk '{ q += $1 } END { print q + 0 }')" = 0 ] || return 1
        done
    }
    # Finer than wait_until: the end of the burst is what is measured.
    local limit=$((t0 + 120000000))
    until _drained; do
        (($(now_us) < limit)) || { e2e_log "socket queues never drained"; break; }
        sleep 0.005
    done
    BURST_US=$(($(now_us) - t0))
}

# --- mail -----------------------------------------------------------------
# Host 4 asks who-is-there from PROBES addresses of its own, each every
# PROBES x 20 ms, staggered: one question every 20 ms in all, while each
# address stays within the answer limit (4 a second). The longest wait for an
# answer is the longest the instance was deaf.
PROBES=16 PROBE0=100
STALL_PIDS=()
stall_probe_start() { # TIMEOUT [--keep-going]
    local p
    STALL_PIDS=()
    rm -f "$E2E_WORK"/stall.* "$E2E_WORK"/answer-times.*
    for ((p = 1; p <= PROBES; p++)); do
        bg_in_host 4 "$E2E_WORK/stall.$p" "$KPEER_BIN" probe --bind "$SUBNET.$((PROBE0 + p))" --to "$(host_addr 1)" \
            --for 3600 --every-ms $((PROBES * 20)) --timeout "$1" --stop "$E2E_WORK/stall.stop" \
            --times "$E2E_WORK/answer-times.$p" ${2:-}
        STALL_PIDS+=("$BG_PID")
        sleep 0.02
    done
}
# stall_probe_stop TIMEOUT: STALL is the longest wait ("0.012 s"), or "over
# TIMEOUT s" when a question went unanswered. With --keep-going the probes
# go on past such a question: STALL is the longest answered wait and says
# how many questions were lost (a datagram the kernel drops from a full
# queue never reaches the program). (Not in a $(...): the probes are this
# shell's children.)
STALL=
stall_probe_stop() {
    local pid
    : >"$E2E_WORK/stall.stop"
    for pid in "${STALL_PIDS[@]}"; do wait "$pid" 2>/dev/null; done
    STALL=$(awk -v t="$1" '{ delete v; for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
                     if ("lost" in v) { lost += v["lost"]; asked += v["probes"] }
                     else if (v["probes"] == "" || v["probes"] != v["answered"]) over = 1
                     if (v["max_s"] + 0 > m) m = v["max_s"] + 0; n++ }
        END { if (over || n < '"$PROBES"') printf "over %s s", t
              else if (asked) printf "%.3f s, %d of %d questions lost", m, lost, asked
              else printf "%.3f s", m }' "$E2E_WORK"/stall.[0-9]*)
}
hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
# quiet_after PID T0_US LIMIT_S: seconds from T0 to the last CPU tick of PID
# before half a second without one (a window still filling is busy).
quiet_after() {
    local pid=$1 t0=$2 limit=$(($2 + $3 * 1000000)) tick last now
    last=$(cpu_ticks "$pid")
    local changed=$t0
    while now=$(now_us) && ((now < limit)); do
        tick=$(cpu_ticks "$pid" 2>/dev/null) || break
        if ((tick != last)); then
            last=$tick
            changed=$now
        elif ((now - changed > 500000)); then
            break
        fi
        sleep 0.05
    done
    awk -v d=$((changed - t0)) 'BEGIN { printf "%.2f s", d / 1e6 }'
}
# Every program that reads a mailbox of this size gets an address-space cap,
# so a build that reads it whole cannot take the machine's memory.
KESTRO_AS_CAP=${KESTRO_AS_CAP:-$((6 * 1024 * 1024 * 1024))}

# big_mailbox MB FILE: entries of about 450 bytes, MB megabytes in all.
big_mailbox() {
    awk -v n=$(($1 * 1000000 / 450)) 'BEGIN {
        text = sprintf("%400s", ""); gsub(/ /, "x", text)
        for (i = 0; i < n; i++) printf "FROM : old%06d\r\n--------\r\n%s\r\n---------\r\n\r\n\r\n", i, text
    }' >"$2"
}

# big_pass MB: kestro over a mailbox of MB megabytes (in a folder on disk,
# BIG_DIR): exec to the join datagram and memory after start; then "Read
# mail": time to the Messages window, peak memory and the longest stall.
big_pass() {
    local mb=$1 key=big t0 t1 listener rss hwm pid msgs
    mkdir -p "$BIG_DIR"
    big_mailbox "$mb" "$BIG_DIR/messages.txt"
    kestro_prepare 1
    rm -f "$E2E_WORK/join.ready"
    bg_in_host 2 "$E2E_WORK/bigjoin.out" "$KPEER_BIN" listen --kinds join --count 1 --timeout 60 --stamp \
        --ready "$E2E_WORK/join.ready"
    listener=$BG_PID
    wait_until 5 test -e "$E2E_WORK/join.ready" || e2e_fail "join listener did not start"
    t0=$EPOCHREALTIME
    kestro_spawn 1 1 "" --mailbox-dir "$BIG_DIR"
    pid=${KPID[1]}
    prlimit --pid "$pid" --as="$KESTRO_AS_CAP" 2>/dev/null
    if wait "$listener"; then
        t1=$(sed -n 's/^t=\([0-9.]*\) .*/\1/p' "$E2E_WORK/bigjoin.out")
        R[$key.start]=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f s", b - a }')
    else
        R[$key.start]="no join within 60 s"
        missed "big mailbox: no join"
    fi
    kestro_wait_window 1
    sleep 1
    rss=$(rss_kib "$pid")
    hwm=$(hwm_kib "$pid")
    R[$key.mem]="RSS $((rss / 1024)) MiB, peak $((hwm / 1024)) MiB"
    e2e_log "mailbox of $mb MB: start ${R[$key.start]}, ${R[$key.mem]}"

    echo 5 >"/proc/$pid/clear_refs" # the peak from here on
    stall_probe_start "$READ_WAIT"
    sleep 0.5
    t0=$(now_us)
    ui_button "${KWIN[1]}" read
    if msgs=$(ui_wait_window "$pid" '^Messages$' "$READ_WAIT"); then
        R[$key.read]="window $(awk -v d=$(($(now_us) - t0)) 'BEGIN { printf "%.2f s", d / 1e6 }'), filled $(quiet_after "$pid" "$t0" "$READ_WAIT")"
    elif kill -0 "$pid" 2>/dev/null; then
        R[$key.read]="no window within $READ_WAIT s"
        missed "big mailbox: no Messages window"
    else
        R[$key.read]="ended without a window (address-space cap $((KESTRO_AS_CAP >> 30)) GiB)"
        missed "big mailbox: Kestro ended"
    fi
    sleep 1
    stall_probe_stop "$READ_WAIT"
    R[$key.stall]=$STALL
    if kill -0 "$pid" 2>/dev/null; then
        R[$key.peak]="$(($(hwm_kib "$pid") / 1024)) MiB"
    else
        R[$key.peak]="-"
    fi
    e2e_log "Read mail on $mb MB: ${R[$key.read]}, peak ${R[$key.peak]}, stall ${R[$key.stall]}"
    [ -n "${msgs:-}" ] && screenshot "bench-$mode-readmail"
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    rm -rf "$BIG_DIR"
}

# mail_pass MB: host 1 runs kestro over a mailbox of MB megabytes; host 3
# sends MAILS mails back to back from one address; host 2 asks who-is-there
# right after the burst; host 4 probes from before the burst until the
# stored count has settled. The limits store a burst of 50 per address.
mail_pass() {
    local mb=$1 key=mail$1 mailbox base t_end rss0 rss1 answer_pid got last boxes
    kestro_prepare 1
    mailbox=$(kestro_mailbox 1)
    big_mailbox "$mb" "$mailbox"
    base=$(grep -c '^FROM : old' "$mailbox")
    kestro_spawn 1
    kestro_wait_window 1
    sleep 1
    rss0=$(rss_kib "${KPID[1]}")
    rm -f "$E2E_WORK"/answer.* "$E2E_WORK/burst.end"
    stall_probe_start "$MAIL_WAIT"
    bg_in_host 2 "$E2E_WORK/answer.out" "$KPEER_BIN" probe --to "$(host_addr 1)" --timeout "$MAIL_WAIT" \
        --after "$E2E_WORK/burst.end"
    answer_pid=$BG_PID
    sleep 0.5
    in_host 3 "$KPEER_BIN" burst --to "$(host_addr 1)" --count "$MAILS" --mail --name mailer --prefix m- \
        >"$E2E_WORK/mailburst.out" 2>&1
    : >"$E2E_WORK/burst.end"
    t_end=$(now_us)
    # Stored once the count has not changed for a second.
    got=-1
    last=$(now_us)
    while (($(now_us) < t_end + MAIL_WAIT * 1000000)); do
        local n
        n=$(grep -c '^FROM : mailer' "$mailbox")
        if ((n != got)); then
            got=$n
            last=$(now_us)
        elif (($(now_us) - last > 1000000)); then
            break
        fi
        sleep 0.05
    done
    wait "$answer_pid"
    stall_probe_stop "$MAIL_WAIT"
    R[$key.stall]=$STALL
    rss1=$(rss_kib "${KPID[1]}")
    # Notices are the program's dialog windows (the main window is a normal one).
    boxes=0
    for w in $(xdotool search --onlyvisible --pid "${KPID[1]}" --name '^Kestro$' 2>/dev/null); do
        xprop -id "$w" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q _NET_WM_WINDOW_TYPE_DIALOG && boxes=$((boxes + 1))
    done
    R[$key.answer]=$(sed -n 's/.*answered=1 first_s=\([0-9.]*\).*/\1 s/p' "$E2E_WORK/answer.out")
    [ -n "${R[$key.answer]}" ] || { R[$key.answer]="none within $MAIL_WAIT s"; missed "mail $mb MB: no answer"; }
    R[$key.stored]="$got of $MAILS"
    ((got >= (MAILS < 50 ? MAILS : 50))) || missed "mail $mb MB: only $got of $MAILS mails stored"
    R[$key.mem]="$(((rss1 - rss0) / 1024)) MiB (RSS $((rss0 / 1024)) -> $((rss1 / 1024)) MiB)"
    R[$key.boxes]=$boxes
    ((boxes <= 5)) || missed "mail $mb MB: $boxes notice windows"
    [ "$(grep -c '^FROM : old' "$mailbox")" = "$base" ] || missed "mail $mb MB: old mail changed"
    e2e_log "mail $mb MB: answer ${R[$key.answer]}, stored ${R[$key.stored]}, stall ${R[$key.stall]}, memory ${R[$key.mem]}, $boxes notices"
    screenshot "bench-$mode-mail$mb"
    kill -KILL "${KPID[1]}" 2>/dev/null
    wait "${KPID[1]}" 2>/dev/null
    rm -f "$mailbox"
}

# spread_pass: SPREAD addresses of host 3 send SPREAD_MAILS mails each, all
# at once: the total limit (1,000 at once, then 10 a second) holds.
spread_pass() {
    local a pids=() got
    kestro_prepare 1
    : >"$(kestro_mailbox 1)"
    kestro_spawn 1
    kestro_wait_window 1
    for ((a = 1; a <= SPREAD; a++)); do
        in_host 3 "$KPEER_BIN" burst --bind "$SUBNET.$((SPREAD0 + a))" --to "$(host_addr 1)" --count "$SPREAD_MAILS" \
            --mail --name "spread$a" --prefix s- >/dev/null 2>&1 &
        pids+=($!)
    done
    for a in "${pids[@]}"; do wait "$a"; done
    sleep 2
    got=$(grep -c '^FROM : spread' "$(kestro_mailbox 1)")
    R[spread]="$got of $((SPREAD * SPREAD_MAILS)) stored"
    e2e_log "spread: ${R[spread]}"
    kill -KILL "${KPID[1]}" 2>/dev/null
    wait "${KPID[1]}" 2>/dev/null
}

# --- floods: chat lines and forged joins into one instance ------------------
# flood_pass: host 3 sends FLOOD_LINES chat lines of 300 bytes to instance 1
# as fast as it can while host 4 probes; then FORGED joins with distinct
# names. The pool keeps its newest lines (10,000 by default) and the list
# stops at its cap (4,096 rows), so memory grows by a bounded amount.
POOL_LINES=10000 ROSTER_CAP=4096
_drained_1() { [ "$(udp260_stats 1 | awk '{ q += $1 } END { print q + 0 }')" = 0 ]; }
flood_pass() {
    local r0 r1 r2 drops pool lines status expect
    kestro_prepare 1
    kestro_spawn 1
    kestro_wait_window 1
    sleep 1
    r0=$(rss_kib "${KPID[1]}")
    drops=$(udp260_drops 1)
    stall_probe_start 5 --keep-going
    in_host 3 "$KPEER_BIN" burst --to "$(host_addr 1)" --count "$FLOOD_LINES" --length 300 --name flood \
        --prefix f- >"$E2E_WORK/flood.out" 2>&1
    wait_until 120 _drained_1 || missed "flood: the socket queue never drained"
    sleep 1
    stall_probe_stop 5
    R[flood.stall]=$STALL
    r1=$(rss_kib "${KPID[1]}")
    drops=$(($(udp260_drops 1) - drops))
    R[flood.mem]="+$(((r1 - r0) / 1024)) MiB (RSS $((r0 / 1024)) -> $((r1 / 1024)) MiB), $drops dropped by the kernel"
    if pool=$(ui_pool "${KWIN[1]}"); then
        lines=$(printf '%s\n' "$pool" | grep -c '^<flood> f-')
        expect=$((FLOOD_LINES - drops))
        ((expect > POOL_LINES)) && expect=$POOL_LINES
        R[flood.pool]="$lines lines of the flood in the pool"
        ((lines == expect)) || missed "flood: the pool holds $lines flood lines, not $expect"
    else
        missed "flood: could not read the pool"
    fi
    e2e_log "flood: ${R[flood.mem]}, stall ${R[flood.stall]}, ${R[flood.pool]:-}"

    in_host 3 "$KPEER_BIN" joins --to "$(host_addr 1)" --count "$FORGED" --prefix g --timeout 120 \
        >"$E2E_WORK/forged.out" 2>&1 || missed "forged joins: no answer to the who-is-there"
    wait_until 60 _drained_1
    r2=$(rss_kib "${KPID[1]}")
    R[forged.mem]="+$(((r2 - r1) / 1024)) MiB (RSS $((r1 / 1024)) -> $((r2 / 1024)) MiB)"
    # Reading 4,096 rows one by one would take minutes: the status line
    # tells that the list stopped at its cap.
    if ((FORGED >= ROSTER_CAP)); then
        status=$(ui_status "${KWIN[1]}")
        if [[ $status == *"The list is full"* ]]; then
            R[forged.mem]+=", the list stopped at $ROSTER_CAP rows"
        else
            missed "forged joins: the status line says \"$status\""
        fi
    fi
    e2e_log "forged joins: ${R[forged.mem]}"
    kestro_stop 1
}
flood_table() {
    printf '%-34s %-30s %s\n' "flood $FLOOD_LINES x 300 B: memory" "< 40 MB" "${R[flood.mem]:-not measured}"
    printf '%-34s %-30s %s\n' "flood: longest who-is-there wait" "< 1 s (of those not dropped)" "${R[flood.stall]:-not measured}"
    printf '%-34s %-30s %s\n' "flood: pool" "the newest $POOL_LINES lines" "${R[flood.pool]:-not measured}"
    printf '%-34s %-30s %s\n' "$FORGED forged joins: memory" "< 40 MB, at most $ROSTER_CAP rows" "${R[forged.mem]:-not measured}"
}

# --- the link ---------------------------------------------------------------
# link_pass: hosts 1 (kestro), 2 (listens for the join), 3 (klink) and 4 (the
# scripted link peers, one address each from LINKPEER0 on); hosts 2, 3, 4 and
# 254 of the passes before are made anew first.
LINKPEER0=50
# start_to_join LINK: one start of kestro in host 1 with [extra] link=LINK,
# exec to the join datagram seen from host 2, in ms (nothing when none came).
start_to_join() {
    local listener t0 t1
    kestro_link_prepare 1 host1 "$1"
    rm -f "$E2E_WORK/join.ready"
    bg_in_host 2 "$E2E_WORK/ljoin.out" "$KPEER_BIN" listen --kinds join --count 1 --timeout 20 --stamp \
        --ready "$E2E_WORK/join.ready"
    listener=$BG_PID
    wait_until 5 test -e "$E2E_WORK/join.ready" || e2e_fail "join listener did not start"
    t0=$EPOCHREALTIME
    kestro_spawn 1
    if wait "$listener"; then
        t1=$(sed -n 's/^t=\([0-9.]*\) .*/\1/p' "$E2E_WORK/ljoin.out")
        awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f\n", (b - a) * 1000 }'
    fi
    kestro_stop 1
}
median_of() { # VALUES...: "median M ms (min, max, n)"
    printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END {
        if (NR == 0) { printf "none"; exit }
        m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "median %.1f ms (min %.1f, max %.1f, n=%d)", m, v[1], v[NR], NR }'
}
link_pass() {
    local k ms off=() first=() loaded=() cert0 out got uniq r0 r1 c0 c1 hz stats
    for k in 2 3 4 254; do host_del "$k"; done
    for k in 2 3 4; do host_add "$k"; done
    # The addresses were others' before (the storm's): host 1 must not send to their old MACs.
    ip -n "$(host_ns 1)" neigh flush all
    host_add_addrs 4 "$LINKPEER0" "$LINK_PEERS"
    local folder
    folder="$(kestro_home 1)/data/kestro/link"

    # Start-up in turns: link off, link on with no key yet, link on again.
    for ((k = 1; k <= LINK_STARTS; k++)); do
        ms=$(start_to_join 0) && [ -n "$ms" ] && off+=("$ms") || missed "link start $k: no join with link=0"
        rm -rf "$folder"
        ms=$(start_to_join 1) && [ -n "$ms" ] && first+=("$ms") || missed "link start $k: no join on the first start with link=1"
        [ -s "$folder/key.pem" ] || missed "link start $k: no key after the first start with link=1"
        cert0=$(sha256sum <"$folder/certificate.pem" 2>/dev/null)
        ms=$(start_to_join 1) && [ -n "$ms" ] && loaded+=("$ms") || missed "link start $k: no join with link=1"
        [ "$(sha256sum <"$folder/certificate.pem" 2>/dev/null)" = "$cert0" ] || missed "link start $k: the key was made again"
    done
    R[link.start0]=$(median_of "${off[@]}")
    R[link.start1]=$(median_of "${loaded[@]}")
    R[link.startnew]=$(median_of "${first[@]}")
    e2e_log "link start-up: off ${R[link.start0]}, on ${R[link.start1]}, first ${R[link.startnew]}"

    # Mail from klink (host 3) into kestro (host 1): one after another, then a burst.
    kestro_link_prepare 1 host1 1
    kestro_spawn 1
    kestro_wait_window 1
    in_host 3 "$KLINK_BIN" send --name klink --folder "$E2E_WORK/klink" --to host1 --count "$LINK_LATENCY" \
        --text "latency %n" --broadcast "$SUBNET_BCAST" --timeout 120 >"$E2E_OUT/klink-latency.out" 2>&1
    out=$(tail -n1 "$E2E_OUT/klink-latency.out")
    e2e_log "link latency: $out"
    if [[ $out =~ delivered=([0-9]+)\ of\ ([0-9]+).*p50_ms=([0-9.]+)\ p99_ms=([0-9.]+) ]]; then
        R[link.latency]="p50 ${BASH_REMATCH[3]} ms, p99 ${BASH_REMATCH[4]} ms (${BASH_REMATCH[1]} of ${BASH_REMATCH[2]} acknowledged)"
        ((BASH_REMATCH[1] == LINK_LATENCY)) || missed "link latency: ${BASH_REMATCH[1]} of $LINK_LATENCY acknowledged"
    else
        R[link.latency]="no result: $out"
        missed "link latency: $out"
    fi
    in_host 3 "$KLINK_BIN" send --name klink --folder "$E2E_WORK/klink" --to host1 --count "$LINK_BURST" \
        --burst --text "burst %n" --broadcast "$SUBNET_BCAST" --timeout 300 >"$E2E_OUT/klink-burst.out" 2>&1
    out=$(tail -n1 "$E2E_OUT/klink-burst.out")
    e2e_log "link burst: $out"
    got=$(grep -cE $'^burst [0-9]{5}\r$' "$(kestro_mailbox 1)")
    uniq=$(grep -E $'^burst [0-9]{5}\r$' "$(kestro_mailbox 1)" | sort -u | wc -l)
    if [[ $out =~ delivered=([0-9]+)\ of\ ([0-9]+).*seconds=([0-9.]+) ]]; then
        R[link.burst]="${BASH_REMATCH[1]} of $LINK_BURST acknowledged in ${BASH_REMATCH[3]} s, $got entries ($uniq distinct)"
        ((BASH_REMATCH[1] == LINK_BURST)) || missed "link burst: ${BASH_REMATCH[1]} of $LINK_BURST acknowledged"
    else
        R[link.burst]="no result: $out; $got entries"
        missed "link burst: $out"
    fi
    ((got == LINK_BURST && uniq == LINK_BURST)) || missed "link burst: $got entries ($uniq distinct) for $LINK_BURST mails"
    kestro_stop 1

    # LINK_PEERS scripted link peers around a fresh instance: memory and CPU.
    kestro_link_prepare 1 host1 1
    kestro_spawn 1
    kestro_wait_window 1
    sleep 1
    r0=$(rss_kib "${KPID[1]}")
    rm -f "$E2E_WORK/linkpeers.ready" "$E2E_WORK/linkpeers.stop"
    bg_in_host 4 "$E2E_WORK/linkpeers.out" "$KPEER_BIN" linkpeers --count "$LINK_PEERS" --first "$SUBNET.$LINKPEER0" \
        --to "$(host_addr 1)" --timeout $((LINK_IDLE + 120)) --stop "$E2E_WORK/linkpeers.stop" \
        --ready "$E2E_WORK/linkpeers.ready"
    local peers=$BG_PID
    wait_until 10 test -e "$E2E_WORK/linkpeers.ready" || missed "link peers did not start"
    sleep 3 # their announcements worked off
    c0=$(cpu_ticks "${KPID[1]}")
    sleep "$LINK_IDLE"
    c1=$(cpu_ticks "${KPID[1]}")
    r1=$(rss_kib "${KPID[1]}")
    # Every peer has had a heartbeat once a heartbeat period (30 s) after
    # the first 5 s is over.
    _heartbeats_in() { (($(date +%s) >= $1)); }
    wait_until 60 _heartbeats_in $(($(stat -c %Y "$E2E_WORK/linkpeers.ready") + 37))
    : >"$E2E_WORK/linkpeers.stop"
    wait "$peers"
    stats=$(tail -n1 "$E2E_WORK/linkpeers.out")
    hz=$(getconf CLK_TCK)
    R[link.peers.mem]="+$((r1 - r0)) KiB (RSS $((r0 / 1024)) -> $((r1 / 1024)) MiB)"
    R[link.peers.cpu]="$(((c1 - c0) * 1000 / hz)) ms CPU in $LINK_IDLE s; $stats"
    [[ $stats == *"peers_heard=$LINK_PEERS" ]] || missed "link peers: not every peer had its heartbeat ($stats)"
    e2e_log "link peers: ${R[link.peers.mem]}, ${R[link.peers.cpu]}"
    kestro_stop 1
}
link_table() {
    printf '%-34s %-30s %s\n' "link start-up: link=0" "-" "${R[link.start0]:-not measured}"
    printf '%-34s %-30s %s\n' "link start-up: link=1, key loaded" "as link=0: no key made" "${R[link.start1]:-not measured}"
    printf '%-34s %-30s %s\n' "link start-up: link=1, first start" "makes the key once" "${R[link.startnew]:-not measured}"
    printf '%-34s %-30s %s\n' "link mail latency, x$LINK_LATENCY" "p50/p99 to the acknowledgement" "${R[link.latency]:-not measured}"
    printf '%-34s %-30s %s\n' "link mail burst, $LINK_BURST at once" "all acknowledged, stored once" "${R[link.burst]:-not measured}"
    printf '%-34s %-30s %s\n' "$LINK_PEERS link peers: memory" "-" "${R[link.peers.mem]:-not measured}"
    printf '%-34s %-30s %s\n' "$LINK_PEERS link peers: CPU" "heartbeats only" "${R[link.peers.cpu]:-not measured}"
}

# --- files: the link beside plain and TLS copies of the same bytes ----------
XFER_PORT=27001
mb_per_s() { awk -v b="$1" -v us="$2" 'BEGIN { if (us <= 0) print "0"; else printf "%.0f", b / us }'; } # BYTES MICROSECONDS
mb_per_s_of() { awk -v b="$1" -v s="$2" 'BEGIN { if (s <= 0) print "0"; else printf "%.0f", b / s / 1e6 }'; } # BYTES SECONDS
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a <= 0 || b <= 0) print "-"; else printf "%.2fx", a / b }'; }
_listening() { in_host "$1" ss -Hltn "sport = :$2" | grep -q .; }
# percentiles FILES...: "p50 X ms, p99 Y ms, max Z ms (n=N)" of the numbers (seconds) in them.
percentiles() {
    cat "$@" 2>/dev/null | sort -g | awk '{ v[NR] = $1 }
        function rank(p,   r) { r = int(p * NR); if (r < p * NR) r++; if (r < 1) r = 1; return v[r] }
        END { if (NR == 0) { printf "no answers"; exit }
              printf "p50 %.1f ms, p99 %.1f ms, max %.1f ms (n=%d)", rank(0.5) * 1e3, rank(0.99) * 1e3, v[NR] * 1e3, NR }'
}
# exact FILE: the copy is the source, byte for byte.
exact() { [ "$(sha256sum <"$1" 2>/dev/null | cut -d' ' -f1)" = "$XFER_SUM" ]; }

# socat_copy KIND: host 2 copies the big file to host 1 with socat (plain TCP
# or TLS 1.3); R[xfer.KIND] and XFER_RATE[KIND] (MB/s).
declare -A XFER_RATE=()
socat_copy() {
    local kind=$1 listen connect out=$XFER_RECV/socat.bin pid t0 t1 tls
    tls="verify=0,openssl-min-proto-version=TLS1.3"
    case $kind in
    plain) listen="TCP-LISTEN:$XFER_PORT,reuseaddr" connect="TCP:$(host_addr 1):$XFER_PORT" ;;
    tls)
        listen="OPENSSL-LISTEN:$XFER_PORT,reuseaddr,cert=$TRANSFER_DIR/cert.pem,key=$TRANSFER_DIR/key.pem,$tls"
        connect="OPENSSL:$(host_addr 1):$XFER_PORT,$tls"
        ;;
    esac
    rm -f "$out"
    # 256 KiB a read and a write, as large as the link's DATA messages (socat reads 8 KiB by default).
    bg_in_host 1 "$E2E_WORK/socat-$kind.out" socat -b 262144 -u "$listen" "OPEN:$out,creat,trunc"
    pid=$BG_PID
    wait_until 5 _listening 1 "$XFER_PORT" || { missed "socat $kind: no listener"; return; }
    t0=$(now_us)
    in_host 2 socat -b 262144 -u "OPEN:$XFER_BIG" "$connect" 2>>"$E2E_WORK/socat-$kind.out"
    wait "$pid"
    t1=$(now_us)
    XFER_RATE[$kind]=$(mb_per_s "$XFER_BYTES" $((t1 - t0)))
    if exact "$out"; then
        R[xfer.$kind]="${XFER_RATE[$kind]} MB/s, exact"
    else
        R[xfer.$kind]="${XFER_RATE[$kind]} MB/s, NOT EXACT"
        missed "socat $kind: the copy differs"
    fi
    e2e_log "socat $kind: ${R[xfer.$kind]}"
    rm -f "$out"
}

# field NAME LINE: the value of NAME=... in a line of klink.
field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }
rss_growth() { # START_KIB PEAK_KIB
    [ -n "$1" ] && [ -n "$2" ] || { printf '?'; return; }
    awk -v s="$1" -v p="$2" 'BEGIN { printf "+%.1f MiB", (p - s) / 1024 }'
}

# klink_pass KEY PATH: klink in host 2 sends PATH to klink in host 1, which
# accepts it; R[xfer.KEY] rate, R[xfer.KEY.mem] the RSS growth of both.
# XFER_RATE[KEY] (MB/s from the offer's acceptance to Done).
klink_pass() {
    local key=$1 path=$2 bytes=$3 dl=$XFER_RECV/$1 rpid out rout sent got
    rm -rf "$dl" "$E2E_WORK/klink-recv" "$E2E_WORK/klink-send"
    mkdir -p "$dl"
    rm -f "$E2E_WORK/krecv.ready"
    klink_receiver 1 "$E2E_WORK/krecv-$key.out" --name host1 --folder "$E2E_WORK/klink-recv" --downloads "$dl" \
        --accept --transfers 1 --broadcast "$SUBNET_BCAST" --timeout "$XFER_WAIT" --ready "$E2E_WORK/krecv.ready"
    rpid=$BG_PID
    wait_until 10 test -e "$E2E_WORK/krecv.ready" || { missed "klink receiver did not start"; return; }
    in_host 2 "$KLINK_BIN" send-files --name sender --folder "$E2E_WORK/klink-send" --broadcast "$SUBNET_BCAST" \
        --timeout "$XFER_WAIT" --answer-timeout 30 host1 "$path" >"$E2E_WORK/ksend-$key.out" 2>&1 ||
        kill -TERM "$rpid" 2>/dev/null
    wait "$rpid"
    out=$(grep '^done ' "$E2E_WORK/ksend-$key.out" | tail -n1)
    rout=$(grep '^done ' "$E2E_WORK/krecv-$key.out" | tail -n1)
    cp "$E2E_WORK/ksend-$key.out" "$E2E_WORK/krecv-$key.out" "$E2E_OUT/" 2>/dev/null
    if [ -z "$out" ] || [ -z "$rout" ]; then
        R[xfer.$key]="not done: $(tail -n1 "$E2E_WORK/ksend-$key.out")"
        missed "klink $key: $(tail -n1 "$E2E_WORK/ksend-$key.out")"
        return
    fi
    XFER_RATE[$key]=$(mb_per_s_of "$bytes" "$(field transfer_s "$out")")
    sent=$(mb_per_s_of "$bytes" "$(field seconds "$out")")
    if [ -f "$path" ]; then exact "$dl/$(basename "$path")" && got=exact || got="NOT EXACT"
    else same_tree "$path" "$dl/$(basename "$path")" && got=exact || got="NOT EXACT"; fi
    [ "$got" = exact ] || missed "klink $key: the copy differs"
    R[xfer.$key]="${XFER_RATE[$key]} MB/s ($sent MB/s with the hashing before the offer), $got"
    R[xfer.$key.mem]="sender $(rss_growth "$(field rss_start_kib "$out")" "$(field rss_peak_kib "$out")"), receiver $(rss_growth "$(field rss_start_kib "$rout")" "$(field rss_peak_kib "$rout")"); CPU $(field cpu_s "$out") s and $(field cpu_s "$rout") s"
    e2e_log "klink $key: ${R[xfer.$key]}; ${R[xfer.$key.mem]}"
    rm -rf "$dl"
}

# gui_pass: klink in host 2 sends the big file to the Kestro of host 1, which
# takes it without asking (the sender's pin is verified); host 4 asks
# who-is-there meanwhile.
gui_pass() {
    local dl=$XFER_RECV/gui out pid r0 hwm fp
    rm -rf "$dl" "$E2E_WORK/klink-send"
    mkdir -p "$dl"
    kestro_transfer_prepare 1 "$dl" 1
    fp=$(klink_fingerprint_of "$E2E_WORK/klink-send")
    pin_verified "$(link_folder 1)" sender "$fp"
    kestro_spawn 1
    kestro_wait_window 1
    pid=${KPID[1]}
    sleep 1
    r0=$(rss_kib "$pid")
    echo 5 >"/proc/$pid/clear_refs"
    stall_probe_start 5
    in_host 2 "$KLINK_BIN" send-files --name sender --folder "$E2E_WORK/klink-send" --broadcast "$SUBNET_BCAST" \
        --timeout "$XFER_WAIT" --answer-timeout 20 host1 "$XFER_BIG" >"$E2E_WORK/ksend-gui.out" 2>&1
    hwm=$(hwm_kib "$pid")
    stall_probe_stop 5
    R[xfer.gui.answers]="$(percentiles "$E2E_WORK"/answer-times.*); longest $STALL"
    out=$(grep '^done ' "$E2E_WORK/ksend-gui.out" | tail -n1)
    cp "$E2E_WORK/ksend-gui.out" "$E2E_OUT/" 2>/dev/null
    if [ -n "$out" ]; then
        XFER_RATE[gui]=$(mb_per_s_of "$XFER_BYTES" "$(field transfer_s "$out")")
        exact "$dl/$(basename "$XFER_BIG")" && R[xfer.gui]="${XFER_RATE[gui]} MB/s, exact" ||
            { R[xfer.gui]="${XFER_RATE[gui]} MB/s, NOT EXACT"; missed "kestro: the copy differs"; }
        R[xfer.gui.mem]="sender $(rss_growth "$(field rss_start_kib "$out")" "$(field rss_peak_kib "$out")"), Kestro $(rss_growth "$r0" "$hwm")"
    else
        R[xfer.gui]="not done: $(tail -n1 "$E2E_WORK/ksend-gui.out")"
        missed "kestro receiving: $(tail -n1 "$E2E_WORK/ksend-gui.out")"
    fi
    e2e_log "kestro receiving: ${R[xfer.gui]}; ${R[xfer.gui.mem]:-}; answers ${R[xfer.gui.answers]}"
    kestro_stop 1
    rm -rf "$dl"
}

transfer_pass() {
    local k
    for k in 2 4; do host_del "$k"; done
    for k in 2 4; do host_add "$k"; done
    host_add_addrs 4 $((PROBE0 + 1)) "$PROBES"
    ip -n "$(host_ns 1)" neigh flush all
    # The copies land in this run's /tmp, in memory: the rows measure the
    # network and the programs, not the disk the build folder is on.
    XFER_RECV=$E2E_WORK/recv
    mkdir -p "$TRANSFER_DIR/src" "$XFER_RECV"
    on_exit "rm -rf '$TRANSFER_DIR'"
    XFER_BIG=$TRANSFER_DIR/src/big.bin
    XFER_WAIT=$((TRANSFER_MB / 5 + 120)) # at 5 MB/s, and then some
    random_file "$XFER_BIG" "$TRANSFER_MB"
    XFER_BYTES=$(stat -c %s "$XFER_BIG")
    XFER_SUM=$(sha256sum <"$XFER_BIG" | cut -d' ' -f1)
    openssl req -x509 -newkey ed25519 -nodes -subj /CN=bench -days 1 -keyout "$TRANSFER_DIR/key.pem" \
        -out "$TRANSFER_DIR/cert.pem" 2>/dev/null || missed "no certificate for the TLS copy"
    socat_copy plain
    socat_copy tls
    klink_pass big "$XFER_BIG" "$XFER_BYTES"
    gui_pass
    rm -f "$XFER_BIG"
    rm -rf "$TRANSFER_DIR"
    # The small files are made in memory too (a few hundred MB).
    random_tree "$E2E_WORK/small" "$TRANSFER_FILES" 1024 65536
    XFER_SMALL_BYTES=$(find "$E2E_WORK/small" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
    klink_pass small "$E2E_WORK/small" "$XFER_SMALL_BYTES"
    rm -rf "$E2E_WORK/small"
}
transfer_table() {
    local big="$TRANSFER_MB MiB"
    printf '%-34s %-30s %s\n' "$big: plain TCP (socat)" "-" "${R[xfer.plain]:-not measured}"
    printf '%-34s %-30s %s\n' "$big: TLS 1.3 (socat)" "-" "${R[xfer.tls]:-not measured}"
    printf '%-34s %-30s %s\n' "$big: link, klink to klink" ">= 0.9x plain, >= 1.0x TLS" \
        "${R[xfer.big]:-not measured}; $(ratio "${XFER_RATE[big]:-0}" "${XFER_RATE[plain]:-0}") plain, $(ratio "${XFER_RATE[big]:-0}" "${XFER_RATE[tls]:-0}") TLS"
    printf '%-34s %-30s %s\n' "$big: klink, memory (CPU)" "< 64 MB each side" "${R[xfer.big.mem]:-not measured}"
    printf '%-34s %-30s %s\n' "$big: link, klink to Kestro" ">= 0.9x plain, >= 1.0x TLS" \
        "${R[xfer.gui]:-not measured}; $(ratio "${XFER_RATE[gui]:-0}" "${XFER_RATE[plain]:-0}") plain, $(ratio "${XFER_RATE[gui]:-0}" "${XFER_RATE[tls]:-0}") TLS"
    printf '%-34s %-30s %s\n' "$big: Kestro, memory" "< 64 MB each side" "${R[xfer.gui.mem]:-not measured}"
    printf '%-34s %-30s %s\n' "$big: Kestro, who-is-there" "<= 0.25 s" "${R[xfer.gui.answers]:-not measured}"
    printf '%-34s %-30s %s\n' "$TRANSFER_FILES files of 1-64 KiB" ">= 0.8x the big file" \
        "${R[xfer.small]:-not measured}; $(ratio "${XFER_RATE[small]:-0}" "${XFER_RATE[big]:-0}") the big file"
    printf '%-34s %-30s %s\n' "$TRANSFER_FILES files, memory (CPU)" "< 64 MB each side" "${R[xfer.small.mem]:-not measured}"
}

host_add 4
host_add_addrs 4 $((PROBE0 + 1)) "$PROBES"
SPREAD0=150
host_add_addrs 3 $((SPREAD0 + 1)) "$SPREAD"
if ((transfer_only)); then
    transfer_pass
    transfer_table | tee "$E2E_OUT/table.txt"
    if [ "$mode" = smoke ] && ((failures > 0)); then exit 1; fi
    exit 0
fi
if ((link_only)); then
    link_pass
    link_table | tee "$E2E_OUT/table.txt"
    if [ "$mode" = smoke ] && ((failures > 0)); then exit 1; fi
    exit 0
fi
if ((flood_only)); then
    flood_pass
    flood_table | tee "$E2E_OUT/table.txt"
    if [ "$mode" = smoke ] && ((failures > 0)); then exit 1; fi
    exit 0
fi
big_pass "$BIG_MB"
for mb in "${MAILBOX_MB[@]}"; do mail_pass "$mb"; done
spread_pass
mail_table() {
    printf '%-34s %-30s %s\n' "mail: start with $BIG_MB MB mailbox" "< 1 s to the join, < 80 MB" "${R[big.start]}, ${R[big.mem]}"
    printf '%-34s %-30s %s\n' "mail: Read mail on $BIG_MB MB" "< 2 s" "${R[big.read]}"
    printf '%-34s %-30s %s\n' "mail: Read mail, peak" "< 500 MB" "${R[big.peak]}"
    printf '%-34s %-30s %s\n' "mail: Read mail, longest stall" "< 0.25 s" "${R[big.stall]}"
    for mb in "${MAILBOX_MB[@]}"; do
        printf '%-34s %-30s %s\n' "mail ${MAILS} into $mb MB: answer" "< 0.25 s after the burst" "${R[mail$mb.answer]}"
        printf '%-34s %-30s %s\n' "mail ${MAILS} into $mb MB: stored" "50 + 1/s from one address" "${R[mail$mb.stored]}"
        printf '%-34s %-30s %s\n' "mail ${MAILS} into $mb MB: stall" "< 0.25 s" "${R[mail$mb.stall]}"
        printf '%-34s %-30s %s\n' "mail ${MAILS} into $mb MB: memory" "< 40 MB" "${R[mail$mb.mem]}"
        printf '%-34s %-30s %s\n' "mail ${MAILS} into $mb MB: notices" "<= 5 windows" "${R[mail$mb.boxes]}"
    done
    printf '%-34s %-30s %s\n' "mail from $SPREAD addresses x $SPREAD_MAILS" "1,000 + 10/s in all" "${R[spread]}"
}
if ((mail_only)); then
    mail_table | tee "$E2E_OUT/table.txt"
    if [ "$mode" = smoke ] && ((failures > 0)); then exit 1; fi
    exit 0
fi
flood_pass
host_del 4

# --- chat burst: the ceiling first, alone on the link --------------------
# ceiling_pass KEY RCVBUF: the plain receive loop in host 3 takes one burst.
ceiling_pass() {
    local key=$1 rcvbuf=$2 pid rx drops
    rm -f "$E2E_WORK/ceiling.ready"
    bg_in_host 3 "$E2E_WORK/$key.out" "$CEILING_BIN" --ready "$E2E_WORK/ceiling.ready" --expect "$TOTAL" \
        --idle-ms 1000 --rcvbuf "$rcvbuf"
    pid=$BG_PID
    wait_until 5 test -e "$E2E_WORK/ceiling.ready" || e2e_fail "ceiling receiver did not start"
    drops=$(udp260_drops 3)
    run_burst 3
    drops=$(($(udp260_drops 3) - drops))
    wait "$pid" 2>/dev/null
    rx=$(sed -n 's/.*received=\([0-9]*\).*/\1/p' "$E2E_WORK/$key.out")
    rx=${rx:-0}
    R[$key]="$rx/$TOTAL received, $drops dropped, $((rx * 1000000 / BURST_US)) lines/s"
    R[$key.rate]=$((rx * 1000000 / BURST_US))
    e2e_log "$key: ${R[$key]}"
}
ceiling_pass ceiling 0
ceiling_pass ceiling16 16777216

# --- start-up: exec to the join datagram, seen from host 2 ----------------
kestro_prepare 1
starts=()
for ((k = 1; k <= STARTS; k++)); do
    rm -f "$E2E_WORK/join.ready"
    bg_in_host 2 "$E2E_WORK/join$k.out" "$KPEER_BIN" listen --kinds join --count 1 --timeout 20 --stamp \
        --ready "$E2E_WORK/join.ready"
    listener=$BG_PID
    wait_until 5 test -e "$E2E_WORK/join.ready" || e2e_fail "join listener did not start"
    t0=$EPOCHREALTIME
    kestro_spawn 1
    wait "$listener" || { missed "start $k: no join datagram within 20 s"; continue; }
    t1=$(sed -n 's/^t=\([0-9.]*\) .*/\1/p' "$E2E_WORK/join$k.out")
    starts+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", (b - a) * 1000 }')")
    if ((k < STARTS)); then kestro_stop 1; fi
done
if ((${#starts[@]})); then
    R[startup]="$(printf '%s\n' "${starts[@]}" | sort -n | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "median %.1f ms (min %.1f, max %.1f, n=%d)", m, v[1], v[NR], NR }')"
fi
e2e_log "start-up: ${R[startup]:-none}"

# --- idle: the last started instance, after its window is up --------------
kestro_wait_window 1
c0=$(cpu_ticks "${KPID[1]}")
sleep "$IDLE"
c1=$(cpu_ticks "${KPID[1]}")
hz=$(getconf CLK_TCK)
R[idle]="$(((c1 - c0) * 1000 / hz)) ms CPU in ${IDLE} s, RSS $(($(rss_kib "${KPID[1]}") / 1024)) MiB"
e2e_log "idle: ${R[idle]}"

# --- chat burst into the instances -----------------------------------------
for ((i = 2; i <= INSTANCES; i++)); do kestro_up "$i"; done
declare -a rss0=()
for ((i = 1; i <= INSTANCES; i++)); do rss0[i]=$(rss_kib "${KPID[i]}"); done
d0=()
for ((i = 1; i <= INSTANCES; i++)); do d0[i]=$(udp260_drops "$i"); done
run_burst $(seq 1 "$INSTANCES")
burst_rate=""
declare -a rss1=()
for ((i = 1; i <= INSTANCES; i++)); do rss1[i]=$(rss_kib "${KPID[i]}"); done
for ((i = 1; i <= INSTANCES; i++)); do
    pool=$(ui_pool "${KWIN[i]}") || { missed "could not read the pool of instance $i"; continue; }
    printf '%s\n' "$pool" >"$E2E_OUT/pool$i.txt"
    got=$(grep -cE '^<s[0-9]+> s[0-9]+-[0-9]{5}$' "$E2E_OUT/pool$i.txt")
    uniq=$(grep -E '^<s[0-9]+> s[0-9]+-[0-9]{5}$' "$E2E_OUT/pool$i.txt" | sort -u | wc -l)
    drops=$(($(udp260_drops "$i") - d0[i]))
    ((got == TOTAL && uniq == TOTAL)) || missed "instance $i pool holds $got lines ($uniq distinct) of $TOTAL"
    R[burst$i]="$got/$TOTAL lines in the pool ($uniq distinct), $drops dropped by the kernel"
    if ((got > 0)); then
        R[mem$i]="$(((rss1[i] - rss0[i]) * 10000 / got)) KiB per 10,000 lines (RSS $((rss0[i] / 1024)) -> $((rss1[i] / 1024)) MiB)"
    fi
    burst_rate+="${burst_rate:+, }instance $i: $((got * 1000000 / BURST_US))"
    e2e_log "burst instance $i: ${R[burst$i]}"
done
R[rate]="$burst_rate lines/s (ceiling ${R[ceiling.rate]}, ${R[ceiling16.rate]} with 16 MiB)"

# --- presence storm: STORM answers to one who-is-there ---------------------
for ((i = 1; i <= INSTANCES; i++)); do kestro_stop "$i"; done
for ((i = 2; i <= INSTANCES; i++)); do host_del "$i"; done
host_del 3
for ((s = 1; s <= SENDERS; s++)); do host_del $((SENDER0 + s)); done
host_add 254
host_add_addrs 254 2 "$STORM"
bg_in_host 254 "$E2E_WORK/storm.out" "$KPEER_BIN" storm --first "$SUBNET.2" --hosts "$STORM" --prefix p \
    --timeout 30 --ready "$E2E_WORK/storm.ready"
wait_until 5 test -e "$E2E_WORK/storm.ready" || e2e_fail "storm peer did not start"
d0=$(udp260_drops 1)
kestro_spawn 1
kestro_wait_window 1
_stormed() { grep -q '^answered=' "$E2E_WORK/storm.out"; }
wait_until 30 _stormed || missed "the storm peer heard no who-is-there"
_drained1() { [ "$(udp260_stats 1 | awk '{ q += $1 } END { print q + 0 }')" = 0 ]; }
wait_until 30 _drained1
rows=$(ui_peer_column "${KWIN[1]}" name | grep -cE '^p[0-9]{3}$')
storm_drops=$(($(udp260_drops 1) - d0))
R[storm]="$rows/$STORM rows, $storm_drops dropped by the kernel"
((rows == STORM)) || missed "storm: $rows rows of $STORM"
e2e_log "storm: ${R[storm]}"

# --- join flood: JOINS distinct names at full speed, then a who-is-there ----
# Every join is one new row; the answer to the who-is-there, queued behind
# them all, comes once the whole flood has been worked off.
d0=$(udp260_drops 1)
in_host 254 "$KPEER_BIN" joins --to "$SUBNET.1" --count "$JOINS" --prefix j --timeout 60 >"$E2E_WORK/joins.out" 2>&1
after=$(sed -n 's/.*answered_after=\([0-9.]*\).*/\1/p' "$E2E_WORK/joins.out")
join_drops=$(($(udp260_drops 1) - d0))
if [ -n "$after" ]; then
    R[joins]="answered after $after s, $join_drops of $JOINS dropped by the kernel"
    awk -v a="$after" 'BEGIN { exit !(a < 1.0) }' || missed "joins: the who-is-there was answered only after $after s"
else
    R[joins]="no answer to the who-is-there within 60 s"
    missed "joins: ${R[joins]}"
fi
e2e_log "joins: ${R[joins]}"
screenshot "bench-$mode"
kestro_stop 1
link_pass
transfer_pass

{
    printf '\nKestro whole-process benchmarks (%s run, %s)\n' "$mode" "$(date -u +%F)"
    printf '%-34s %-30s %s\n' "benchmark" "goal" "result"
    printf '%-34s %-30s %s\n' "ceiling: C loop, default buffer" "-" "${R[ceiling]}"
    printf '%-34s %-30s %s\n' "ceiling: C loop, 16 MiB buffer" "-" "${R[ceiling16]}"
    for ((i = 1; i <= INSTANCES; i++)); do
        printf '%-34s %-30s %s\n' "chat burst ${SENDERS}x${LINES}, instance $i" "all $TOTAL lines, no drops" "${R[burst$i]:-not measured}"
    done
    printf '%-34s %-30s %s\n' "chat burst: lines/s absorbed" "near the ceiling" "${R[rate]}"
    printf '%-34s %-30s %s\n' "presence storm, $STORM answers" "all $STORM rows" "${R[storm]}"
    printf '%-34s %-30s %s\n' "join flood, $JOINS distinct names" "answered in under 1 s" "${R[joins]:-not measured}"
    printf '%-34s %-30s %s\n' "start-up: exec to join" "-" "${R[startup]:-not measured}"
    printf '%-34s %-30s %s\n' "idle after start-up" "no CPU beyond noise" "${R[idle]}"
    for ((i = 1; i <= INSTANCES; i++)); do
        printf '%-34s %-30s %s\n' "memory growth, instance $i" "-" "${R[mem$i]:-not measured}"
    done
    mail_table
    flood_table
    link_table
    transfer_table
} | tee "$E2E_OUT/table.txt"

if [ "$mode" = smoke ] && ((failures > 0)); then
    e2e_log "$failures smoke checks failed"
    exit 1
fi
exit 0
