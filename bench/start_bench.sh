#!/usr/bin/env bash
# Start-to-ready time, idle resident memory and shutdown time of `trovane start` with a minimal
# configuration, and the same with the control and relay roles (time to "mesh supervisor
# started"), side by side.
# Ready: the wait loop runs. A SIGHUP sent as soon as the process holds its signals back waits
# until the loop takes it, so the timestamp of "Received SIGHUP, reloading configuration" marks
# readiness; "Configuration loaded, initializing core" is reported too. Both from the spawn.
set -euo pipefail
build=${TROVANE_BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}
bin=$build/trovane
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf 'version = 1\n\n[general]\nlog_level = "info"\n\n[dns.rules]\ndefault = "reject"\n\n[proxy]\n' > "$dir/config.toml"

# Idle RSS of $pid after 2 s, then the time from SIGTERM to its exit, appended to the two named
# arrays.
settle_and_stop() {
  local -n rss_out=$1 stop_out=$2
  sleep 2
  rss_out+=($(awk '/VmRSS/ {print $2}' "/proc/$pid/status"))
  local t3
  t3=$(date +%s%N)
  kill -TERM "$pid"
  wait "$pid"
  stop_out+=($(( ($(date +%s%N) - t3) / 1000 )))
}

runs=${START_BENCH_RUNS:-7}
times=()
loaded=()
rss=()
stops=()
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
  settle_and_stop rss stops
done

# The control and relay roles on loopback ports that were free a moment ago, with a certificate
# made here.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$dir/mesh.key" -out "$dir/mesh.crt" \
  -days 1 -subj /CN=localhost 2> /dev/null
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
mesh_times=()
mesh_rss=()
mesh_stops=()
for i in $(seq 1 "$runs"); do
  rm -rf "$dir/state" "$dir/out"
  { cat "$dir/config.toml"; printf '\n[mesh]\nenabled = true\nnode_name = "hub"\nroles = ["control", "relay"]\n\n'
    printf '[mesh.control]\nlisten = "127.0.0.1:%s"\ntls = { cert_path = "mesh.crt", key_path = "mesh.key" }\n\n' "$(free_port)"
    printf '[mesh.relay]\nlisten = "127.0.0.1:%s"\npublic_endpoint = "relay.example.net:7444"\n' "$(free_port)"
    printf 'tls = { cert_path = "mesh.crt", key_path = "mesh.key" }\n'; } > "$dir/mesh.toml"
  t0=$(date +%s%N)
  "$bin" --state-dir "$dir/state" --config "$dir/mesh.toml" start > "$dir/out" 2>&1 &
  pid=$!
  until grep -q '"mesh supervisor started"' "$dir/out" 2>/dev/null; do
    if ! kill -0 "$pid" 2>/dev/null; then echo "start exited early:"; cat "$dir/out"; exit 1; fi
    sleep 0.001
  done
  stamp() { grep "\"$1\"" "$dir/out" | head -1 | sed 's/.*"timestamp":"\([^"]*\)".*/\1/'; }
  t1=$(date -d "$(stamp 'mesh supervisor started')" +%s%N)
  mesh_times+=($(( (t1 - t0) / 1000 )))
  settle_and_stop mesh_rss mesh_stops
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
echo "SIGTERM to exit: median $(median "${stops[@]}") us"
echo "control+relay: start to \"mesh supervisor started\": median $(median "${mesh_times[@]}") us (all: ${mesh_times[*]})"
echo "control+relay: idle RSS after 2 s: median $(median "${mesh_rss[@]}") KiB (all: ${mesh_rss[*]})"
echo "control+relay: SIGTERM to exit: median $(median "${mesh_stops[@]}") us (all: ${mesh_stops[*]})"
