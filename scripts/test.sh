#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite (unit, widget and the
# end-to-end tests on a virtual subnet, which need root for namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh
scripts/build.sh
cd "${BUILD_DIR:-build}"
ctest --output-on-failure --timeout 600 -j"$(nproc)" "$@"
