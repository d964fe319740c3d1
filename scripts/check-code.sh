#!/usr/bin/env bash
# Format and static checks (run by .ci/run; CONTRIBUTING.md says what they are).
#   scripts/check-code.sh [BUILD_DIR]
# Format: every tracked C++ file must already be as .clang-format puts it.
# Tidy: the checks of .clang-tidy on the changed sources, that is the .cpp
# files that differ from KESTRO_TIDY_BASE (default: the branch point from
# main, or the commit before HEAD on main itself or where there is no main; "all": every
# source). Needs the build folder's compile_commands.json.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-${BUILD_DIR:-build}}
format=${CLANG_FORMAT:-clang-format-14}
tidy=${CLANG_TIDY:-clang-tidy-14}

mapfile -t sources < <(git ls-files '*.cpp' '*.h')
unformatted=()
for f in "${sources[@]}"; do
    "$format" --dry-run --Werror "$f" >/dev/null 2>&1 || unformatted+=("$f")
done
if ((${#unformatted[@]})); then
    echo "not formatted (run $format -i on them):" >&2
    printf '  %s\n' "${unformatted[@]}" >&2
    exit 1
fi
echo "format: ${#sources[@]} files as .clang-format puts them"

base=${KESTRO_TIDY_BASE:-}
if [ -z "$base" ]; then
    if git rev-parse -q --verify main >/dev/null; then
        base=$(git merge-base HEAD main)
    fi
    # On main itself (CI's clean checkout) the change is the last commit.
    if [ -z "$base" ] || [ "$base" = "$(git rev-parse HEAD)" ]; then
        base=$(git rev-parse -q --verify HEAD~1 || true)
    fi
fi
if [ "$base" = all ] || [ -z "$base" ]; then
    mapfile -t changed < <(git ls-files '*.cpp')
else
    mapfile -t changed < <(git diff --name-only --diff-filter=d "$base" -- '*.cpp')
fi
[ -f "$build_dir/compile_commands.json" ] || { echo "no $build_dir/compile_commands.json" >&2; exit 1; }
if ((${#changed[@]} == 0)); then
    echo "tidy: no changed sources"
    exit 0
fi
echo "tidy: ${#changed[@]} changed sources"
printf '%s\n' "${changed[@]}" | xargs -P "$(nproc)" -n 4 "$tidy" -p "$build_dir" --quiet 2> >(grep -v "warnings generated" >&2)
