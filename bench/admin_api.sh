#!/usr/bin/env bash
# Admin API benchmark on loopback, each figure beside its baseline from the same run, compared as
# bench/rounds.sh lays out: the server and its baseline on the same dedicated CPU, wrk on the
# others, the two taking turns for at least 10 rounds (BENCH_ROUNDS), each figure the median and
# range of the rounds, the load average before and after:
#   - requests per second and p99 latency of GET /api/v1/admin/status (wrk, keep-alive), beside a
#     bare Beast server answering a fixed body of the same size (bench/admin_bare_server.cpp);
#   - requests per second of GET /api/v1/mesh/nodes at 100 and 1,000 nodes joined and live, beside
#     the bare server with a body of the same size (control_plane_bench listing, which starts the
#     real server with the control role and its scripted nodes);
#   - RSS per connection with 10,000 idle keep-alive connections and with 1,000 open live-metrics
#     streams, each in a server started fresh for it: RSS with a first batch open and settled,
#     then with the counted batch open and settled on top of it, so that both readings are taken
#     the same way in the same state of the heap.
#   scripts/bench.sh admin_api        (ADMIN_BENCH_SECONDS=5 per wrk run by default)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TROVANE_BUILD_DIR:-$root/build}
bin=$build/trovane
bare=$build/bench/tools/admin_bare_server
seconds=${ADMIN_BENCH_SECONDS:-5}
command -v wrk >/dev/null || { echo "admin_api: wrk is missing (scripts/install-deps.sh installs it)"; exit 1; }
# shellcheck source=bench/rounds.sh
source "$root/bench/rounds.sh"
ulimit -n "$(ulimit -Hn)"

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

bench_load_average before
rounds=$(bench_rounds)
bench_place 1
echo "servers and their baselines on CPU $bench_measured, wrk and the clients on CPU $bench_load; $rounds rounds of ${seconds} s"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# The server: a token, the admin listener, the rate limit raised for the run.
"$bin" admin token generate --show-token --state-dir "$tmp/state" --output-file "$tmp/tok" >"$tmp/gen" 2>&1
token=$(sed -n 's/^raw_token: //p' "$tmp/gen")
hash=$(sed -n 's/^token_hash: //p' "$tmp/gen")

# Starts trovane on the measured CPU on a fresh port, state and log of its own (named $1); sets
# server and port.
start_trovane() {
  port=$(free_port)
  cat >"$tmp/config-$1.toml" <<TOML
version = 1

[general]
log_level = "warn"

[dns]

[dns.rules]
default = "reject"

[proxy]

[listeners.admin]
enabled = true
bind_addr = "127.0.0.1:$port"

[admin]
rate_limit_per_minute = 4000000000

[admin.auth]
mode = "bearer"
token_hash = "$hash"

[admin.probes]
public_livez = true
TOML
  mkdir -p "$tmp/state-$1"
  taskset -c "$bench_measured" "$bin" --state-dir "$tmp/state-$1" --config "$tmp/config-$1.toml" start >"$tmp/server-$1.out" 2>&1 &
  server=$!
  pids+=("$server")
  for _ in $(seq 100); do
    curl -sf "http://127.0.0.1:$port/livez" >/dev/null 2>&1 && break
    sleep 0.1
  done
  curl -sf "http://127.0.0.1:$port/livez" >/dev/null || { echo "admin_api: the server did not start"; cat "$tmp/server-$1.out"; exit 1; }
}

stop_trovane() {
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
}

# Starts a baseline (`$2...`) on the measured CPU that prints its port (and maybe more) on its first
# line and serves until its standard input closes; $1 names the variable that gets the write end of
# that input. Sets started_line.
start_serving() {
  local -n input_fd=$1
  shift
  local out="$tmp/serving.$RANDOM"
  exec {input_fd}> >(exec taskset -c "$bench_measured" "$@" >"$out")
  pids+=("$!")
  for _ in $(seq 300); do
    [ -s "$out" ] && break
    sleep 0.1
  done
  read -r started_line <"$out"
}

# wrk's figures from the load CPUs: requests per second, the 99th percentile in milliseconds and
# the count of non-2xx answers.
measure() {
  local url=$1 auth=$2
  taskset -c "$bench_load" wrk -t2 -c32 -d"${seconds}s" --latency -H "$auth" "$url" >"$tmp/wrk" 2>&1
  local rps p99 non2xx
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$tmp/wrk")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; print v}' "$tmp/wrk")
  non2xx=$(awk '/Non-2xx/ {print $NF}' "$tmp/wrk")
  echo "${rps:-0} ${p99:-0} ${non2xx:-0}"
}

# Rounds of wrk against the server under test (URL $1, header $2) and the baseline (URL $3), the
# order swapped every round. Sets ours_rps ours_p99 ours_bad base_rps base_p99 (space-separated lists).
compare() {
  local ours_url=$1 ours_auth=$2 base_url=$3 who r p b
  ours_rps="" ours_p99="" ours_bad=0 base_rps="" base_p99=""
  for round in $(seq "$rounds"); do
    for who in $(bench_order "$round" ours base); do
      if [ "$who" = ours ]; then
        read -r r p b < <(measure "$ours_url" "$ours_auth")
        ours_rps+=" $r" ours_p99+=" $p" ours_bad=$((ours_bad + b))
      else
        read -r r p b < <(measure "$base_url" "authorization: x")
        base_rps+=" $r" base_p99+=" $p"
      fi
    done
  done
}

start_trovane wrk
auth="authorization: Bearer $token"
threads=$(ls "/proc/$server/task" | wc -l)
status_bytes=$(curl -s -H "$auth" "http://127.0.0.1:$port/api/v1/admin/status" | wc -c)
start_serving bare_in "$bare" "$status_bytes" 2
bare_port=$started_line
compare "http://127.0.0.1:$port/api/v1/admin/status" "$auth" "http://127.0.0.1:$bare_port/"
exec {bare_in}>&-
echo "GET /api/v1/admin/status ($status_bytes-byte body): $(bench_spread "$ours_rps" " req/s" %.0f), p99 $(bench_spread "$ours_p99" " ms") (non-2xx: $ours_bad)"
echo "  bare Beast server, same body, 2 threads: $(bench_spread "$base_rps" " req/s" %.0f), p99 $(bench_spread "$base_p99" " ms")"
echo "  ours/bare $(bench_spread "$(bench_ratios "$ours_rps" "$base_rps")" x) (target 0.80x or better); the service ran $threads threads"

stop_trovane
# The node listing needs the control role with its nodes joined and live: the control-plane
# benchmark starts the real server so, with its scripted nodes, and measures it the same way.
echo "GET /api/v1/mesh/nodes, the real server with the control role beside the Admin API (control_plane_bench listing):"
"$build/bench/control_plane_bench" 1 listing "rounds=$rounds" | sed -n 's/^GET /  /p'

# RSS per connection, each kind in a server started fresh for it: a first batch of $2 connections
# open and settled, then $3 more on top of it; prints "opened before after".
connections() {
  local kind=$1 first=$2 count=$3
  start_trovane "rss-$kind"
  coproc HOLD { python3 "$root/bench/admin_connections.py" "$port" "$kind" "$token" "$first" "$count"; }
  local opened_first opened before after
  read -r opened_first <&"${HOLD[0]}"
  sleep 1
  before=$(rss_kib "$server")
  echo >&"${HOLD[1]}"
  read -r opened <&"${HOLD[0]}"
  sleep 1
  after=$(rss_kib "$server")
  eval "exec ${HOLD[1]}>&-"
  wait "$HOLD_PID" 2>/dev/null || true
  stop_trovane
  printf '%s %s %s\n' "$opened" "$before" "$after"
}
method="RSS with a first batch of 100 open and settled (1 s), then with the counted ones open and settled on top, in a server started fresh for it"
read -r open before after < <(connections idle 100 10000)
printf '%s idle keep-alive connections: RSS %s KiB -> %s KiB: %.1f KiB per connection\n' "$open" "$before" "$after" \
  "$(echo "($after - $before) / $open" | bc -l)"
read -r open before after < <(connections live 100 1000)
printf '%s open live-metrics streams: RSS %s KiB -> %s KiB: %.1f KiB per stream\n' "$open" "$before" "$after" \
  "$(echo "($after - $before) / $open" | bc -l)"
echo "  ($method)"
bench_load_average after
