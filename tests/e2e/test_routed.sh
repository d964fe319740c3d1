#!/usr/bin/env bash
# Two instances on two subnets joined by a router: they do not hear each
# other's broadcasts until an extra address, set in the More settings
# window, carries join, who-is-there, chat and leave across. Answers go
# back to the asker's own address, across the router.
set -uo pipefail

if [ ! -x "${KESTRO_BUILD:-}/kestro" ]; then
    echo "SKIP: no kestro program at ${KESTRO_BUILD:-<KESTRO_BUILD unset>}/kestro"
    exit 77 # CTest: skipped
fi
source "${KESTRO_E2E_LIB:-$(dirname "$0")/lib}/subnet.sh"
source "${KESTRO_E2E_LIB:-$(dirname "$0")/lib}/router.sh"
source "${KESTRO_E2E_LIB:-$(dirname "$0")/lib}/ui.sh"
source "${KESTRO_E2E_LIB:-$(dirname "$0")/lib}/checks.sh"

routed_up
xvfb_up
kestro_up 1 alpha "$LAN_A.255"
kestro_up 2 beta "$LAN_B.255"
a=$(host_addr 1)
b=$(host_addr 2)

rows_are() { # SLOT EXPECTED: the peer list, sorted, is EXPECTED
    local got slot=$1 want=$2
    _ra() { got=$(ui_peer_rows "${KWIN[slot]}" | sort) && [ "$got" = "$want" ]; }
    wait_until 10 _ra && return 0
    e2e_log "host$1 lists:"$'\n'"$got"
    return 1
}
pool_count() { ui_pool "${KWIN[$1]}" | grep -cxF -- "$2"; }
pool_has() { [ "$(pool_count "$1" "$2")" = "$3" ]; }
# A line that must not arrive: the sender's own copy arrives first, then a
# moment for anything the router would have carried.
not_across() { # FROM_SLOT TO_SLOT LINE
    wait_until 10 pool_has "$1" "$3" 1 || return 1
    sleep 0.5
    pool_has "$2" "$3" 0
}

# --- without extra addresses each subnet is alone --------------------------
check "alpha lists only itself" rows_are 1 "alpha"$'\t'"$a"
check "beta lists only itself" rows_are 2 "beta"$'\t'"$b"
line="alone $$"
ui_chat "${KWIN[1]}" "$line"
check "alpha's chat stays on its subnet" not_across 1 2 "<alpha> $line"

# --- More settings: an extra address, put in effect at once ----------------
more_settings() { # SLOT ADDRESSES: Configure, More..., type the addresses, OK
    local slot=$1 dlg more
    ui_button "${KWIN[slot]}" configure
    dlg=$(ui_wait_window "${KPID[slot]}" '^Configuration$') || return 1
    xdotool windowmove "$dlg" 620 560
    ui_click "$dlg" 316 108 # More...
    more=$(ui_wait_window "${KPID[slot]}" '^More settings$') || return 1
    xdotool windowmove "$more" 620 720
    screenshot_window "$dlg" "configuration$slot"
    screenshot_window "$more" "more-settings$slot"
    ui_click "$more" 4 4 # the window, not a control: the first control has the focus
    xdotool key Tab Tab  # past "Hide mail text": the addresses
    xdotool key ctrl+a
    ui_type "$2"
    xdotool key Tab Tab Tab Tab Tab space # past history, Open folder, pool lines, autostart: OK
    _closed() { [ -z "$(windows_of "${KPID[slot]}" '^More settings$')" ]; }
    wait_until 5 _closed || return 1
    ui_click "$dlg" 212 108 # Cancel: the Configuration dialog itself changes nothing
    grep -q "^addresses=$2"$'\r'"\?$" "$(kestro_home "$slot")/config/Kestro.ini"
}
check "alpha takes beta's subnet broadcast address as an extra address" more_settings 1 "$LAN_B.255"
both="alpha"$'\t'"$a"$'\n'"beta"$'\t'"$b"
check "beta lists alpha at once (alpha's join crossed the router)" rows_are 2 "$both"
check "alpha lists beta (beta answered alpha's who-is-there across the router)" rows_are 1 "$both"

line="across $$"
ui_chat "${KWIN[1]}" "$line"
check "alpha's chat reaches beta exactly once" wait_until 10 pool_has 2 "<alpha> $line" 1
check "alpha sees its own line exactly once" wait_until 5 pool_has 1 "<alpha> $line" 1
line="one way $$"
ui_chat "${KWIN[2]}" "$line"
check "beta's chat does not reach alpha while beta has no extra address" not_across 2 1 "<beta> $line"

check "beta takes alpha's host address as an extra address" more_settings 2 "$a"
line="back $$"
ui_chat "${KWIN[2]}" "$line"
check "beta's chat now reaches alpha exactly once" wait_until 10 pool_has 1 "<beta> $line" 1

screenshot screen

# --- the leave crosses too ---------------------------------------------------
ui_button "${KWIN[2]}" exit
check "\"Exit program\" ends beta" wait_until 10 _gone "${KPID[2]}"
check "alpha no longer lists beta" rows_are 1 "alpha"$'\t'"$a"

((failed == 0))
