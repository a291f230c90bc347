#!/usr/bin/env bash
# `ip merge` of 1,000,000 random IPv4 and IPv6 CIDRs from a file: wall time and peak memory,
# side by side with Python's ipaddress.collapse_addresses on the same input.
# Run through scripts/bench.sh, or directly after a build (TROVANE_BUILD_DIR, default build/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TROVANE_BUILD_DIR:-$root/build}
count=${TROVANE_BENCH_CIDRS:-1000000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$root/bench/ip_merge.py" generate "$work/cidrs.txt" "$count"
python3 "$root/bench/ip_merge.py" compare "$build/bench/ip_merge_bench" "$work/cidrs.txt" "$work"
