#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in a build folder of their own and
# runs each for FUZZ_SECONDS (default 60), starting from the seed corpus in
# tests/fuzz/corpus. A crash or a broken check fails the run; the input that
# did it is left in the output folder (FUZZ_OUT) and its log is printed.
#
#   FUZZ_SECONDS=600 FUZZ_TARGETS="receive profile" scripts/fuzz.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh
build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
out=${FUZZ_OUT:-$build_dir/fuzz-out}
targets=${FUZZ_TARGETS:-receive profile mailbox link_frames transfer_offer}

# shellcheck disable=SC2086
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTRO_FUZZ=ON ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build_dir" -j"$(nproc)"

failed=0
for target in $targets; do
  corpus=$out/$target
  mkdir -p "$corpus"
  log=$out/$target.log
  # New inputs go into the first folder; the seeds stay as they are.
  if "$build_dir/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$out/$target-" "$corpus" "tests/fuzz/corpus/$target" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    echo "fuzz_$target: $runs executions in $seconds s ($rate exec/s)"
  else
    echo "fuzz_$target: FAILED (log $log)"
    tail -n 60 "$log"
    failed=1
  fi
done
exit "$failed"
