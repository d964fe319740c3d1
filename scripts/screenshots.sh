#!/usr/bin/env bash
# Takes the README's screenshots from the real program: three Kestro on a
# virtual subnet of network namespaces under Xvfb (root needed; nothing
# leaves the namespaces): the welcome of a first start, then a few chat
# lines, a mail, and the main window, the compose window and the Messages
# window, each saved as a small PNG in docs/screenshots/. Builds first when there is no program in ${BUILD_DIR:-build}.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=$repo/${BUILD_DIR:-build}
[ -x "$build/kestro" ] && [ -x "$build/tests/e2e/kpeer" ] || scripts/build.sh
out=$repo/docs/screenshots
mkdir -p "$out"

export KESTRO_BUILD=$build
export KESTRO_E2E_OUT=$build/screenshots-work
set +eu # the helpers check every step themselves
# shellcheck source=../tests/e2e/lib/subnet.sh
source tests/e2e/lib/subnet.sh
# shellcheck source=../tests/e2e/lib/ui.sh
source tests/e2e/lib/ui.sh
# shellcheck source=../tests/e2e/lib/link.sh
source tests/e2e/lib/link.sh
# shellcheck source=../tests/e2e/lib/transfer.sh
source tests/e2e/lib/transfer.sh

subnet_up 4
xvfb_up

# save WIN NAME: the window alone, reduced to 256 colours.
save() {
    xdotool windowraise "$1"
    sleep 0.3
    import -window "$1" -strip +dither -colors 256 "PNG8:$out/$2.png" || e2e_fail "screenshot $2"
    e2e_log "$out/$2.png: $(identify -format '%wx%h' "$out/$2.png"), $(stat -c %s "$out/$2.png") bytes"
}

# The first start: no settings file yet, so the Configuration dialog
# welcomes the user in front of the main window.
home=$(kestro_home 1)
mkdir -p "$home/config" "$home/work" "$home/run"
chmod 700 "$home/run"
: >"$home/work/messages.txt"
kestro_spawn 1
welcome=$(ui_wait_window "${KPID[1]}" '^Configuration$' 20) || e2e_fail "no welcome on the first start"
sleep 0.5
save "$welcome" first-start
kestro_stop 1

kestro_up 1 anna
kestro_up 2 ben
kestro_up 3 carla
listed_all() { [ "$(ui_peer_rows "${KWIN[1]}" | wc -l)" = 3 ]; }
wait_until 10 listed_all || e2e_fail "anna does not list all three"

ui_chat "${KWIN[2]}" "Good morning! Is the printer on the second floor working again?"
sleep 0.3
ui_chat "${KWIN[3]}" "Yes, since ten o'clock."
sleep 0.3
ui_chat "${KWIN[1]}" "Thanks, printing the minutes now."
pool_lines() { [ "$(ui_pool "${KWIN[1]}" | grep -c '^<')" = 3 ]; }
wait_until 10 pool_lines || e2e_fail "the chat lines did not arrive"

ui_click "${KWIN[1]}" 286 "$UI_POOL_Y" # reading the pool selected it all; a click ends that
ui_click "${KWIN[1]}" 286 "$UI_ENTRY_Y" # the focus in the entry line, as after typing
save "${KWIN[1]}" main-window

# A mail from ben, written in his compose window: drag anna's row onto
# "Send message". Rows are in the order heard; ben heard himself first.
ui_drag "${KWIN[2]}" "$UI_LIST_X_NAME" $((UI_LIST_ROW1_Y + 17)) "$UI_DROP_X" "$UI_DROP_Y"
compose=$(ui_wait_window "${KPID[2]}" '^Send message to ') || e2e_fail "no compose window"
xdotool windowmove "$compose" 700 560
sleep 0.3
ui_click "$compose" 300 90
xdotool key ctrl+End
ui_type "The minutes of today's meeting are in the shared folder."
save "$compose" compose-window
ui_click "$compose" 164 136 # OK

notice=''
_notice() { notice=$(windows_of "${KPID[1]}" '^Kestro$' | grep -vx "${KWIN[1]}" | head -n1) && [ -n "$notice" ]; }
wait_until 10 _notice || e2e_fail "anna got no mail notice"
xdotool windowfocus "$notice" 2>/dev/null
sleep 0.2
xdotool key Return
_notice_closed() { [ -z "$(windows_of "${KPID[1]}" '^Kestro$' | grep -vx "${KWIN[1]}")" ]; }
wait_until 5 _notice_closed || e2e_fail "the mail notice did not close"
ui_button "${KWIN[1]}" read
messages=$(ui_wait_window "${KPID[1]}" '^Messages$') || e2e_fail "no Messages window"
xdotool windowmove "$messages" 700 0
ui_click "$messages" 200 100
xdotool key ctrl+Home # the mailbox from its first line
save "$messages" messages-window
xdotool key Escape
sleep 0.3

# Files for anna from dave, a Kestro without a window in host 4 (klink): the
# offer, then, accepted, the Transfers window while a folder of photos
# arrives (dave's line held to 40 Mbit/s so that it takes a while).
photos=$E2E_WORK/photos
random_tree "$photos/Holiday 2026" 400 20000 260000
bg_in_host 4 "$E2E_WORK/dave.out" "$KLINK_BIN" send-files --name dave --folder "$E2E_WORK/dave" \
    --broadcast "$SUBNET_BCAST" --timeout 300 --answer-timeout 120 anna "$photos/Holiday 2026"
throttle 4 40mbit
offer=''
_offer() { offer=$(windows_of "${KPID[1]}" '^Kestro$' | grep -vx "${KWIN[1]}" | head -n1) && [ -n "$offer" ]; }
wait_until 20 _offer || e2e_fail "anna was offered no files"
xdotool windowmove "$offer" 700 300
sleep 0.5
save "$offer" offer
# The focus is on Decline; the other button is Accept.
xdotool windowfocus "$offer" 2>/dev/null
sleep 0.2
xdotool key Tab space
ui_click "${KWIN[1]}" 286 "$UI_ENTRY_Y"
xdotool key ctrl+t
transfers=$(ui_wait_window "${KPID[1]}" '^Transfers$') || e2e_fail "no Transfers window"
xdotool windowmove "$transfers" 700 0
sleep 4
save "$transfers" transfers
e2e_log "screenshots in $out"
