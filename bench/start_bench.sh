#!/usr/bin/env bash
# Start-to-ready time and idle resident memory of `trovane start` with a minimal configuration.
# Ready: the wait loop runs. A SIGHUP sent as soon as the process holds its signals back waits
# until the loop takes it, so the timestamp of "Received SIGHUP, reloading configuration" marks
# readiness; "Configuration loaded, initializing core" is reported too. Both from the spawn.
set -euo pipefail
build=${TROVANE_BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}
bin=$build/trovane
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf 'version = 1\n\n[general]\nlog_level = "info"\n\n[dns.rules]\ndefault = "reject"\n\n[proxy]\n' > "$dir/config.toml"

runs=${START_BENCH_RUNS:-7}
times=()
loaded=()
rss=()
for i in $(seq 1 "$runs"); do
  rm -rf "$dir/state" "$dir/out"
  t0=$(date +%s%N)
  "$bin" --state-dir "$dir/state" --config "$dir/config.toml" start > "$dir/out" 2>&1 &
  pid=$!
  # SIGHUP is the lowest bit of SigBlk: once it is held back, the signal cannot kill the process.
  until [ $(( 0x$(awk '/SigBlk/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0) & 1 )) -eq 1 ]; do
    if ! kill -0 "$pid" 2>/dev/null; then echo "start exited early:"; cat "$dir/out"; exit 1; fi
  done
  kill -HUP "$pid"
  until grep -q '"Received SIGHUP, reloading configuration"' "$dir/out" 2>/dev/null; do
    if ! kill -0 "$pid" 2>/dev/null; then echo "start exited early:"; cat "$dir/out"; exit 1; fi
    sleep 0.001
  done
  # The events' own timestamps mark the moments; polling the file only finds them.
  stamp() { grep "\"$1\"" "$dir/out" | head -1 | sed 's/.*"timestamp":"\([^"]*\)".*/\1/'; }
  t1=$(date -d "$(stamp 'Configuration loaded, initializing core')" +%s%N)
  t2=$(date -d "$(stamp 'Received SIGHUP, reloading configuration')" +%s%N)
  loaded+=($(( (t1 - t0) / 1000 )))
  times+=($(( (t2 - t0) / 1000 )))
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
echo "start to \"Configuration loaded\": median $(median "${loaded[@]}") us"
echo "start-to-ready (wait loop running): median $(median "${times[@]}") us over $runs runs (all: ${times[*]})"
echo "process start and exit baseline (trovane version): median $(median "${base[@]}") us"
echo "idle RSS after 2 s: median $(median "${rss[@]}") KiB (all: ${rss[*]})"
