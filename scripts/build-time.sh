#!/usr/bin/env bash
# Prices a cold build in CPU time: configures a fresh build directory, builds the `trovane` target
# with ccache off and prints its CPU time, then builds the rest of what scripts/test.sh builds and
# prints that and the sum. User CPU is the figure to compare: wall time follows the machine's load.
#   scripts/build-time.sh [DIR]   DIR (kept afterwards) must not exist yet; without it the build
#                                 goes to a temporary directory, removed at the end
# TROVANE_JOBS sets the parallel jobs (default 4).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${TROVANE_JOBS:-4}
# The fuzz targets' own build (tests/fuzz, run from this one) takes its job count from here too.
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs
if [ $# -gt 0 ]; then
  build=$1
  if [ -e "$build" ]; then
    echo "build-time.sh: $build exists; give a directory that does not" >&2
    exit 2
  fi
  mkdir -p "$build"
else
  build=$(mktemp -d "${TMPDIR:-/tmp}/trovane-build-time.XXXXXX")
  trap 'rm -rf "$build"' EXIT
fi
export CCACHE_DISABLE=1
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null

times_file="$build/build-times"
step() {
  /usr/bin/time -f "$1 %U %S %e" -a -o "$times_file" cmake --build "$build" -j "$jobs" "${@:2}" >"$build/build-$1.log" ||
    { tail -n 30 "$build/build-$1.log" >&2; exit 1; }
}
step trovane --target trovane
step rest

awk '
  function clock(s) { return sprintf("%dm%06.3fs", int(s / 60), s - 60 * int(s / 60)) }
  function line(name, u, s, r) { printf "%-9s user %s  sys %s  real %s\n", name, clock(u), clock(s), clock(r) }
  { line($1, $2, $3, $4); u += $2; s += $3; r += $4 }
  END { line("all", u, s, r) }
' "$times_file"
