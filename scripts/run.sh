#!/usr/bin/env bash
# Sets up, builds and starts Kestro. Kestro binds UDP port 260, which needs
# root or the cap_net_bind_service capability.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh
scripts/build.sh
exec "${BUILD_DIR:-build}/kestro"
