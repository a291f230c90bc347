#!/usr/bin/env bash
# Start-to-ready time and idle resident memory of `trovane start` with a minimal configuration.
# Ready: the timestamp of the "Configuration loaded, initializing core" event (core construction
# and the wait loop follow without waiting on anything), measured from the spawn.
set -euo pipefail
build=${TROVANE_BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}
bin=$build/trovane
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf 'version = 1\n\n[general]\nlog_level = "info"\n\n[dns.rules]\ndefault = "reject"\n\n[proxy]\n' > "$dir/config.toml"

runs=${START_BENCH_RUNS:-7}
times=()
rss=()
for i in $(seq 1 "$runs"); do
  rm -rf "$dir/state" "$dir/out"
  t0=$(date +%s%N)
  "$bin" --state-dir "$dir/state" --config "$dir/config.toml" start > "$dir/out" 2>&1 &
  pid=$!
  until grep -q '"Configuration loaded, initializing core"' "$dir/out" 2>/dev/null; do
    if ! kill -0 "$pid" 2>/dev/null; then echo "start exited early:"; cat "$dir/out"; exit 1; fi
    sleep 0.001
  done
  # The event's own timestamp marks readiness; polling the file only finds it.
  ts=$(grep '"Configuration loaded, initializing core"' "$dir/out" | sed 's/.*"timestamp":"\([^"]*\)".*/\1/')
  t1=$(date -d "$ts" +%s%N)
  times+=($(( (t1 - t0) / 1000 )))
  sleep 2
  rss+=($(awk '/VmRSS/ {print $2}' "/proc/$pid/status"))
  kill -TERM "$pid"
  wait "$pid"
done
base=()
for i in $(seq 1 "$runs"); do
  t0=$(date +%s%N)
  "$bin" version > /dev/null
  t1=$(date +%s%N)
  base+=($(( (t1 - t0) / 1000 )))
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "start-to-ready: median $(median "${times[@]}") us over $runs runs (all: ${times[*]})"
echo "process start and exit baseline (trovane version): median $(median "${base[@]}") us"
echo "idle RSS after 2 s: median $(median "${rss[@]}") KiB (all: ${rss[*]})"
