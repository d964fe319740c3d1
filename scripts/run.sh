#!/usr/bin/env bash
# Sets up, builds and starts Kestro. Kestro binds UDP port 260: as root, or
# through the installed package's port helper (/usr/libexec/kestro/kestro-bind),
# or where net.ipv4.ip_unprivileged_port_start lets ordinary users bind it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh
scripts/build.sh
exec "${BUILD_DIR:-build}/kestro"
