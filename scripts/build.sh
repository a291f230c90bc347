#!/usr/bin/env bash
# Configures and builds into build/ (Release: assert() off, the project's own checks on).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TROVANE_BUILD_DIR:-$root/build}
jobs=${TROVANE_JOBS:-$(nproc)}
# The fuzz targets' own build (tests/fuzz, run from this one) takes its job count from here too.
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" -j "$jobs" "$@"
