# shellcheck shell=bash
# Driving kestro's windows as a user would, with xdotool and the clipboard.
# Source after subnet.sh. There is no window manager: a window's origin is
# its client area's origin, so the positions below are the main window's
# layout (peer list 88 high, then a 2-pixel bevel, the 119-pixel command
# strip, the chat pool, the 32-pixel tool bar).
#
#   ui_click WIN X Y             left click at X,Y of the window
#   ui_key WIN KEYS...           keys to the window that has the focus after a click on WIN
#   ui_chat WIN TEXT             type TEXT into the entry line and press Enter
#   ui_read WIN X Y              click X,Y, select all, copy; prints the clipboard
#   ui_pool WIN                  the chat pool's text
#   ui_status WIN                the status line's text (needs a selectable label)
#   ui_selected_text WIN X Y     the text a triple click selects there (primary selection)
#   ui_peer_rows WIN             the peer list, one "name<TAB>address" line per row
#   ui_peer_column WIN name|address   one column of it
#   ui_drag WIN X1 Y1 X2 Y2      a slow drag with the left button
#   ui_button WIN read|configure|exit|transfers   press a tool bar button
#   ui_wait_window PID REGEX     wait for a visible window of PID with that title; prints its id

UI_LIST_X_NAME=60      # inside the "Name" column (290 wide)
UI_LIST_X_ADDR=340     # inside the "IP address" column
UI_LIST_ROW1_Y=27      # middle of the first row, below the header
UI_STATUS_Y=97         # Label3: strip top 90 + 1, 13 high
UI_ENTRY_Y=197         # Edit1 docked: strip top 90 + 97, 21 high
UI_POOL_Y=250          # Memo1 starts at 209
UI_DROP_X=74           # Shape1: strip 8,24 129x65
UI_DROP_Y=146
UI_TOOLBAR_FROM_BOTTOM=18

ui_geometry() { # WIN -> "W H"
    xdotool getwindowgeometry "$1" 2>/dev/null | awk '/Geometry:/ { split($2, g, "x"); print g[1], g[2] }'
}
ui_click() {
    xdotool mousemove --window "$1" "$2" "$3" click 1
}
# ui_map_char C: puts the keysym of the non-ASCII character C on a spare key
# code of the server's keymap, once per display. xdotool then finds it there
# and types it as an ordinary key; left to itself it remaps a spare key for
# each such character and maps it back at once, which races with the program
# reading the key under load (the character arrives as another or not at all).
declare -A UI_MAPPED=()
ui_map_char() {
    local LC_ALL=C.UTF-8 c=$1 code
    [ -n "${UI_MAPPED[$DISPLAY/$c]:-}" ] && return 0
    code=$(xmodmap -pke | awk 'NF == 3 && $1 == "keycode" && $2 > 8 { print $2; exit }')
    [ -n "$code" ] || return 1
    xmodmap -e "keycode $code = $(printf 'U%04X' "'$c")"
    UI_MAPPED[$DISPLAY/$c]=1
    sleep 0.2 # the program takes the new mapping before the first key press
}
ui_type() {
    local LC_ALL=C.UTF-8 text=$1 run='' c i
    for ((i = 0; i < ${#text}; i++)); do
        c=${text:i:1}
        if [[ $c == [[:ascii:]] ]]; then
            run+=$c
            continue
        fi
        [ -n "$run" ] && xdotool type --delay 12 -- "$run"
        run=
        ui_map_char "$c"
        xdotool type -- "$c"
    done
    [ -n "$run" ] && xdotool type --delay 12 -- "$run"
    return 0
}

ui_chat() {
    ui_click "$1" 286 "$UI_ENTRY_Y"
    ui_type "$2"
    xdotool key Return
}

# The clipboard, emptied first so a copy that did not happen is not mistaken
# for one that did.
UI_SENTINEL="kestro-e2e-no-copy-$$"
ui_clip_reset() {
    printf '%s' "$UI_SENTINEL" | xclip -selection clipboard -loops 1 -quiet >/dev/null 2>&1 &
    _ui_clip_set() { [ "$(timeout 2 xclip -o -selection clipboard 2>/dev/null)" = "$UI_SENTINEL" ]; }
    wait_until 5 _ui_clip_set
}
# Names and texts from the subnet carry invisible isolate marks (U+2068 ...
# U+2069); what the user reads is the text without them.
ui_unisolated() {
    LC_ALL=C sed 's/\xe2\x81[\xa8\xa9]//g'
}
ui_clip_get() {
    local out
    _ui_clip_new() {
        out=$(timeout 5 xclip -o -selection clipboard 2>/dev/null) && [ "$out" != "$UI_SENTINEL" ]
    }
    wait_until 5 _ui_clip_new || return 1
    printf '%s\n' "$out" | ui_unisolated
}

ui_read() {
    ui_clip_reset
    ui_click "$1" "$2" "$3"
    xdotool key ctrl+a ctrl+c
    ui_clip_get
}
ui_pool() {
    ui_read "$1" 286 "$UI_POOL_Y" | tr -d '\r'
}

# The status line is read from the primary selection a triple click makes
# (a label the user can select text in).
ui_status() {
    ui_selected_text "$1" 286 "$UI_STATUS_Y"
}
# ui_selected_text WIN X Y: triple click at X,Y (a label whose text the user
# can select) and print the primary selection that makes.
ui_selected_text() {
    local out
    printf '%s' "$UI_SENTINEL" | xclip -selection primary -loops 1 -quiet >/dev/null 2>&1 &
    _ui_prim_set() { [ "$(timeout 2 xclip -o -selection primary 2>/dev/null)" = "$UI_SENTINEL" ]; }
    wait_until 5 _ui_prim_set
    xdotool mousemove --window "$1" "$2" "$3" click --repeat 3 --delay 80 1
    # The second click already selects a word: wait until the selection has
    # stopped changing.
    local last=$UI_SENTINEL
    _ui_prim_settled() {
        sleep 0.2
        out=$(timeout 2 xclip -o -selection primary 2>/dev/null) || return 1
        [ "$out" != "$UI_SENTINEL" ] && [ "$out" = "$last" ] && return 0
        last=$out
        return 1
    }
    wait_until 3 _ui_prim_settled || return 1
    printf '%s\n' "$out" | ui_unisolated
}

ui_drag() {
    local w=$1 x1=$2 y1=$3 x2=$4 y2=$5 i steps=12
    xdotool mousemove --window "$w" "$x1" "$y1" mousedown 1
    sleep 0.05
    for ((i = 1; i <= steps; i++)); do
        xdotool mousemove --window "$w" $((x1 + (x2 - x1) * i / steps)) $((y1 + (y2 - y1) * i / steps))
        sleep 0.02
    done
    sleep 0.05
    xdotool mouseup 1
}

ui_button() {
    local w=$1 x h
    case $2 in
    read) x=34 ;;
    configure) x=99 ;;
    exit) x=172 ;;
    transfers) x=250 ;;
    *) return 2 ;;
    esac
    h=$(ui_geometry "$w" | awk '{ print $2 }')
    ui_click "$w" "$x" $((h - UI_TOOLBAR_FROM_BOTTOM))
}

ui_wait_window() {
    local pid=$1 re=$2 w=
    _ui_ww() { w=$(windows_of "$pid" "$re" | head -n1) && [ -n "$w" ]; }
    wait_until "${3:-10}" _ui_ww || return 1
    echo "$w"
}

# The peer list as a user reads it: the view copies its current cell with
# ctrl+c. The entry line's Tab focuses the list; Home, Down puts the
# selection on row 2 so that a click on row 1 in the wanted column makes that
# cell current without touching a selected row (which would start an in-place
# edit). Then Down, ctrl+c row by row. Names are unique, so the name pass ends
# when a copy repeats; the address pass reads as many rows as there are names.
_ui_list_start() { # WIN X: current cell = row 1 in the column at X; prints its text
    local w=$1 x=$2
    ui_click "$w" 286 "$UI_ENTRY_Y"
    xdotool key Tab Home Down
    ui_clip_reset
    ui_click "$w" "$x" "$UI_LIST_ROW1_Y"
    xdotool key ctrl+c
    ui_clip_get
}
_ui_list_next() {
    ui_clip_reset
    xdotool key Down ctrl+c
    ui_clip_get
}
ui_peer_column() {
    local w=$1 col=$2 count=${3:-} prev cur n=1
    if [ "$col" = name ]; then
        prev=$(_ui_list_start "$w" "$UI_LIST_X_NAME") || return 1
        printf '%s\n' "$prev"
        while cur=$(_ui_list_next) && [ "$cur" != "$prev" ]; do
            printf '%s\n' "$cur"
            prev=$cur
            n=$((n + 1))
        done
    else
        [ -n "$count" ] || count=$(ui_peer_column "$w" name | wc -l)
        _ui_list_start "$w" "$UI_LIST_X_ADDR" || return 1
        while ((n < count)); do
            _ui_list_next || return 1
            n=$((n + 1))
        done
    fi
    if ((n == 1)); then
        # One row: the click above hit the selected row, so an in-place edit
        # may be pending; cancel it.
        sleep 0.6
        xdotool key Escape
    fi
}
ui_peer_rows() {
    local names count
    names=$(ui_peer_column "$1" name) || return 1
    count=$(printf '%s\n' "$names" | wc -l)
    paste <(printf '%s\n' "$names") <(ui_peer_column "$1" address "$count")
}
