#!/usr/bin/env bash
# What the chat history costs: CPU time two instances spend on one burst of
# chat lines, one with the history off and one with it on (10,000 lines, one
# every 100 us, from a test peer on the same virtual subnet). Needs root and
# a build folder (KESTRO_BUILD, default ../build); prints one line.
#
#   bench/history.sh [LINES]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lines=${1:-10000}
export KESTRO_BUILD=${KESTRO_BUILD:-$here/../build}
export KESTRO_E2E_OUT=${KESTRO_E2E_OUT:-$KESTRO_BUILD/bench-out/history}
source "$here/../tests/e2e/lib/subnet.sh"
subnet_up 3
xvfb_up
export XDG_STATE_HOME=$E2E_WORK/state
kestro_prepare 1 off
kestro_prepare 2 on
printf '[extra]\r\nhistory=1\r\n' >>"$(kestro_home 2)/config/Kestro.ini"
kestro_spawn 1
kestro_wait_window 1
kestro_spawn 2
kestro_wait_window 2
cpu_ms() { awk -v t="$(getconf CLK_TCK)" '{ print int(($14 + $15) * 1000 / t) }' "/proc/$1/stat"; }
kept() { cat "$XDG_STATE_HOME"/kestro/chat-*.txt 2>/dev/null | wc -l; }
sleep 1
off0=$(cpu_ms "${KPID[1]}")
on0=$(cpu_ms "${KPID[2]}")
kpeer_in_host 3 burst --to "$SUBNET_BCAST" --count "$lines" --name bob --pace-us 100 >/dev/null
_all_kept() { [ "$(kept)" -ge "$lines" ]; }
wait_until 60 _all_kept || e2e_log "history incomplete"
sleep 2 # the instance without history has had the same time to finish
printf 'chat burst of %d lines: CPU %d ms with the history off, %d ms on; %d lines kept; drops %d/%d\n' \
    "$lines" $(($(cpu_ms "${KPID[1]}") - off0)) $(($(cpu_ms "${KPID[2]}") - on0)) "$(kept)" \
    "$(udp260_drops 1)" "$(udp260_drops 2)"
