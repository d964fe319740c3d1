#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: unit and widget tests, and
# the end-to-end tests on a virtual subnet (network namespaces, which need root).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh
scripts/build.sh
cd "${BUILD_DIR:-build}"
ctest_cmd=(ctest --output-on-failure --timeout 600 -j"$(nproc)" "$@")
# As root, the suite runs in a network namespace of its own with only
# loopback up, so no test can send a datagram beyond this machine even by
# mistake; the end-to-end tests build their subnets inside it.
if [ "$(id -u)" -eq 0 ] && [ -z "${KESTRO_IN_TEST_NETNS:-}" ] && command -v unshare >/dev/null; then
  exec env KESTRO_IN_TEST_NETNS=1 unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh "${ctest_cmd[@]}"
fi
exec "${ctest_cmd[@]}"
