#!/usr/bin/env bash
# "cmake --install" into a folder of its own: exactly the program, its port
# helper, the desktop entry, the icons, the metainfo and the man page; the desktop entry
# and the metainfo pass desktop-file-validate and appstreamcli (pedantic);
# the icon has the sizes its folders promise; entry, metainfo, icon and
# screenshots name each other consistently; the man page renders without
# warnings and documents every option --help lists. The installed program's
# --help and --version need no display, and an unknown option is refused.
#
# Environment: KESTRO_BUILD (the configured and built build folder).
set -uo pipefail

if [ ! -x "${KESTRO_BUILD:-}/kestro" ]; then
    echo "SKIP: no kestro program at ${KESTRO_BUILD:-<KESTRO_BUILD unset>}/kestro"
    exit 77 # CTest: skipped
fi
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
prefix=$(mktemp -d /tmp/kestro-install.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
passed=0 failed=0
check() {
    local name=$1
    shift
    if "$@"; then
        passed=$((passed + 1))
        echo "ok   $name"
    else
        failed=$((failed + 1))
        echo "FAIL $name"
    fi
}
for tool in desktop-file-validate appstreamcli identify man; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/setup-debian.sh)"; exit 1; }
done

cmake --install "$KESTRO_BUILD" --prefix "$prefix" >"$prefix.log" 2>&1 || { cat "$prefix.log"; exit 1; }
rm -f "$prefix.log"

desktop=$(cd "$prefix/share/applications" && ls)
id=${desktop%.desktop}
echo "desktop id: $id"
expected=$(
    printf '%s\n' bin/kestro libexec/kestro/kestro-bind "share/applications/$id.desktop" "share/metainfo/$id.metainfo.xml" \
        share/man/man1/kestro.1.gz "share/icons/hicolor/scalable/apps/$id.svg" share/doc/kestro/copyright
    for n in 16 32 64 128 256; do echo "share/icons/hicolor/${n}x$n/apps/$id.png"; done
)
installed=$(cd "$prefix" && find . -type f -printf '%P\n')
same_files() { diff <(sort <<<"$expected") <(sort <<<"$installed"); }
check "the installed files are exactly the expected ones" same_files

entry=$prefix/share/applications/$desktop
metainfo=$prefix/share/metainfo/$id.metainfo.xml
check "desktop-file-validate accepts the desktop entry" desktop-file-validate "$entry"
appstream_ok() {
    local out
    out=$(appstreamcli validate --no-net --pedantic "$metainfo" 2>&1)
    local rc=$?
    echo "$out"
    [ "$rc" = 0 ]
}
check "appstreamcli validate --no-net --pedantic accepts the metainfo" appstream_ok

key() { sed -n "s/^$1=//p" "$entry"; }
exec_line=$(key Exec)
check "the entry runs the installed program with the user's mailbox" \
    test "$exec_line" = "kestro --user-mailbox" -a -x "$prefix/bin/kestro"
check "the entry's name, categories and window class" \
    test "$(key Name)|$(key Categories)|$(key StartupWMClass)" = "Kestro|Network;Chat;InstantMessaging;|Kestro"
check "the entry's icon is the desktop id" test "$(key Icon)" = "$id"
icon_sizes_ok() {
    local n size ok=0
    for n in 16 32 64 128 256; do
        size=$(identify -format '%wx%h' "$prefix/share/icons/hicolor/${n}x$n/apps/$id.png")
        [ "$size" = "${n}x$n" ] || { echo "${n}x$n icon is $size"; ok=1; }
    done
    grep -q '<svg .*viewBox="0 0 32 32"' "$prefix/share/icons/hicolor/scalable/apps/$id.svg" || ok=1
    return $ok
}
check "each icon has the size of its folder" icon_sizes_ok
check "the metainfo names the entry and the icon" \
    grep -q "<launchable type=\"desktop-id\">$desktop</launchable>" "$metainfo"
screenshots_exist() {
    local url n=0
    for url in $(sed -n 's:.*<image[^>]*>\(.*\)</image>.*:\1:p' "$metainfo"); do
        n=$((n + 1))
        [ -f "$source_dir/docs/screenshots/${url##*/}" ] || { echo "no docs/screenshots/${url##*/}"; return 1; }
    done
    [ "$n" = 3 ]
}
check "the metainfo's three screenshots are the ones in docs/screenshots" screenshots_exist

# The program's command line, with no display and no Qt platform at all.
# (A sanitized build keeps the sanitizers' settings.)
bare() {
    env -i PATH=/usr/bin:/bin HOME="$prefix" ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} \
        ${UBSAN_OPTIONS:+UBSAN_OPTIONS="$UBSAN_OPTIONS"} "$prefix/bin/kestro" "$@"
}
help=$(bare --help 2>&1)
help_rc=$?
check "--help prints the options and ends with 0 without a display" \
    test "$help_rc" = 0 -a -n "$(grep -e '--user-mailbox' <<<"$help")"
version=$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' "$metainfo")
check "--version prints the version of the metainfo's release" test "$(bare --version 2>&1)" = "Kestro $version"
unknown_refused() {
    local out err rc
    out=$(bare --frobnicate 2>"$prefix/err")
    rc=$?
    err=$(cat "$prefix/err")
    [ "$rc" != 0 ] && [ -z "$out" ] && grep -q "Unknown option 'frobnicate'" <<<"$err"
}
check "an unknown option is refused on stderr with a non-zero status" unknown_refused

man_ok() {
    local page warnings opt
    page=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/kestro.1.gz" 2>"$prefix/man-warnings")
    warnings=$(cat "$prefix/man-warnings")
    [ -z "$warnings" ] || { echo "$warnings"; return 1; }
    for opt in $(grep -o -e '--[a-z-]*' <<<"$help" | sort -u); do
        grep -q -e "$opt" <<<"$page" || { echo "the man page does not document $opt"; return 1; }
    done
}
check "the man page renders without warnings and documents every option" man_ok

echo "$passed passed, $failed failed"
((failed == 0))
