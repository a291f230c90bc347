#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
build=${TROVANE_BUILD_DIR:-$root/build}
cd "$build"
ctest --output-on-failure -j "${TROVANE_JOBS:-$(nproc)}" --timeout 600
