#!/usr/bin/env bash
# Installs what is missing, builds trovane and runs its main job.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" trovane
build=${TROVANE_BUILD_DIR:-$root/build}
exec "$build/trovane" --help
