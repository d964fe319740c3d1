#!/usr/bin/env bash
# Screenshots of every window (main, Configuration, compose, Messages) under
# a light and a dark desktop palette (Qt's gtk3 platform theme with Adwaita
# and Adwaita:dark), on Xvfb with openbox, kestro alone in a network
# namespace of its own. Needs root (namespaces), Xvfb, openbox, xdotool,
# imagemagick and qt6-gtk-platformtheme (scripts/setup-debian.sh).
#
#   scripts/window-shots.sh [OUTPUT_FOLDER]     (default: build/window-shots)
#   BUILD_DIR=build-x scripts/window-shots.sh
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export KESTRO_BUILD=${KESTRO_BUILD:-$root/${BUILD_DIR:-build}}
export KESTRO_E2E_OUT=$(mkdir -p "${1:-$KESTRO_BUILD/window-shots}" && cd "${1:-$KESTRO_BUILD/window-shots}" && pwd)
lib=$root/tests/e2e/lib
# shellcheck source=../tests/e2e/lib/subnet.sh
source "$lib/subnet.sh"
# shellcheck source=../tests/e2e/lib/ui.sh
source "$lib/ui.sh"
# shellcheck source=../tests/e2e/lib/desktop.sh
source "$lib/desktop.sh"
desktop_need Xvfb openbox xdotool import convert

subnet_up 1
xvfb_up
openbox_up

# The mean lightness (0..100) of a window's rectangle X,Y W×H in a shot.
lightness() { convert "$1" -crop "$4x$5+$2+$3" -colorspace Gray -format '%[fx:round(100*mean)]' info:; }

shoot() { # PALETTE: light | dark
    local palette=$1 theme=Adwaita pid main dialog
    [ "$palette" = dark ] && theme=Adwaita:dark
    export QT_QPA_PLATFORMTHEME=gtk3 GTK_THEME=$theme
    kestro_prepare 1 "shots-$palette"
    kestro_spawn 1
    pid=${KPID[1]}
    main=$(ui_wait_window "$pid" '^Kestro$' 20) || e2e_fail "no main window ($palette)"
    # The own row arrives from the own broadcast.
    _own_row() { ui_peer_column "$main" name 2>/dev/null | grep -q "shots-$palette"; }
    wait_until 10 _own_row || e2e_log "no peer row yet ($palette)"
    xdotool mousemove 1900 1000 # no hover highlight
    screenshot_window "$main" "main-$palette"
    local shade
    shade=$(lightness "$KESTRO_E2E_OUT/main-$palette.png" 300 200 100 20)
    e2e_log "main window ($palette): lightness of the strip's background $shade"
    if [ "$palette" = dark ] && ((shade > 40)); then e2e_fail "the dark palette did not take: lightness $shade"; fi
    if [ "$palette" = light ] && ((shade < 60)); then e2e_fail "the light palette did not take: lightness $shade"; fi

    ui_button "$main" configure
    dialog=$(ui_wait_window "$pid" '^Configuration$') || e2e_fail "no Configuration dialog ($palette)"
    sleep 0.3
    screenshot_window "$dialog" "configuration-$palette"
    xdotool windowactivate "$dialog" 2>/dev/null; xdotool key alt+F4

    xdotool windowraise "$main"
    ui_drag "$main" "$UI_LIST_X_NAME" "$UI_LIST_ROW1_Y" "$UI_DROP_X" "$UI_DROP_Y"
    dialog=$(ui_wait_window "$pid" '^Send message to ') || e2e_fail "no compose window ($palette)"
    sleep 0.3
    screenshot_window "$dialog" "compose-$palette"
    xdotool windowactivate "$dialog" 2>/dev/null; xdotool key alt+F4

    xdotool windowraise "$main"
    ui_button "$main" read
    dialog=$(ui_wait_window "$pid" '^Messages$') || e2e_fail "no Messages window ($palette)"
    sleep 0.5
    screenshot_window "$dialog" "messages-$palette"
    screenshot "screen-$palette"
    kestro_stop 1
}

shoot light
shoot dark
e2e_log "shots in $KESTRO_E2E_OUT"
