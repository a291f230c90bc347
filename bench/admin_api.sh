#!/usr/bin/env bash
# Admin API benchmark on loopback, each figure beside its baseline from the same run:
#   - requests per second and p99 latency of GET /api/v1/admin/status (wrk, keep-alive), beside a
#     bare Beast server answering a fixed body of the same size (bench/admin_bare_server.cpp);
#   - RSS per connection of the running server with 10,000 idle keep-alive connections and with
#     1,000 open live-metrics streams.
#   - requests per second and p99 of GET /api/v1/mesh/nodes at 100 and 1,000 nodes, beside the
#     bare server with a body of the same size: until the binary runs the mesh roles, on the Admin
#     API server in-process over a control store of joined nodes (mesh_nodes_command_bench --serve).
#   scripts/bench.sh admin_api        (ADMIN_BENCH_SECONDS=5 by default)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TROVANE_BUILD_DIR:-$root/build}
bin=$build/trovane
bare=$build/bench/tools/admin_bare_server
seconds=${ADMIN_BENCH_SECONDS:-5}
command -v wrk >/dev/null || { echo "admin_api: wrk is missing (scripts/install-deps.sh installs it)"; exit 1; }
ulimit -n "$(ulimit -Hn)"

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# The server: a token, the admin listener, the rate limit raised for the run.
"$bin" admin token generate --show-token --state-dir "$tmp/state" --output-file "$tmp/tok" >"$tmp/gen" 2>&1
token=$(sed -n 's/^raw_token: //p' "$tmp/gen")
hash=$(sed -n 's/^token_hash: //p' "$tmp/gen")
port=$(free_port)
cat >"$tmp/config.toml" <<TOML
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
"$bin" --state-dir "$tmp/state" --config "$tmp/config.toml" start >"$tmp/server.out" 2>&1 &
server=$!
pids+=("$server")
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$port/livez" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -sf "http://127.0.0.1:$port/livez" >/dev/null || { echo "admin_api: the server did not start"; cat "$tmp/server.out"; exit 1; }
auth="authorization: Bearer $token"

# wrk's figures: requests per second and the 99th percentile in milliseconds.
measure() {
  local url=$1
  wrk -t2 -c32 -d"${seconds}s" --latency -H "$auth" "$url" >"$tmp/wrk" 2>&1
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$tmp/wrk")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; print v}' "$tmp/wrk")
  local non2xx
  non2xx=$(awk '/Non-2xx/ {print $NF}' "$tmp/wrk")
  echo "$rps ${p99:-?} ${non2xx:-0}"
}

status_bytes=$(curl -s -H "$auth" "http://127.0.0.1:$port/api/v1/admin/status" | wc -c)
read -r rps p99 bad < <(measure "http://127.0.0.1:$port/api/v1/admin/status")

# The bare server with a body of the same size, on as many threads as the service's runtime.
threads=$(ls "/proc/$server/task" | wc -l)
coproc BARE { "$bare" "$status_bytes" 2; }
pids+=("$BARE_PID")
read -r bare_port <&"${BARE[0]}"
read -r bare_rps bare_p99 _ < <(measure "http://127.0.0.1:$bare_port/")
eval "exec ${BARE[1]}>&-"
wait "$BARE_PID" 2>/dev/null || true

printf 'GET /api/v1/admin/status (%s-byte body): %s req/s, p99 %s ms (non-2xx: %s); bare Beast server, same body, 2 threads: %s req/s, p99 %s ms: %.0f%% (target 70%% or better)\n' \
  "$status_bytes" "$rps" "$p99" "$bad" "$bare_rps" "$bare_p99" "$(echo "100 * $rps / $bare_rps" | bc -l)"
echo "  (the service ran $threads threads)"

mesh=$(curl -s -o /dev/null -w '%{http_code}' -H "$auth" "http://127.0.0.1:$port/api/v1/mesh/nodes")
echo "GET /api/v1/mesh/nodes from the binary: $mesh (the mesh roles do not run in it yet); measured instead on the Admin API"
echo "  server in-process (2 runtime threads) over a control store of joined nodes (bench/mesh_nodes_command_bench.cpp):"
for nodes in 100 1000; do
  coproc NODES { "$build/bench/mesh_nodes_command_bench" --serve "$nodes"; }
  pids+=("$NODES_PID")
  read -r nodes_port nodes_token <&"${NODES[0]}"
  nodes_bytes=$(curl -s -H "authorization: Bearer $nodes_token" "http://127.0.0.1:$nodes_port/api/v1/mesh/nodes" | wc -c)
  auth_saved=$auth
  auth="authorization: Bearer $nodes_token"
  read -r n_rps n_p99 n_bad < <(measure "http://127.0.0.1:$nodes_port/api/v1/mesh/nodes")
  auth=$auth_saved
  eval "exec ${NODES[1]}>&-"
  wait "$NODES_PID" 2>/dev/null || true
  coproc BARE { "$bare" "$nodes_bytes" 2; }
  read -r bare_port <&"${BARE[0]}"
  read -r b_rps b_p99 _ < <(measure "http://127.0.0.1:$bare_port/")
  eval "exec ${BARE[1]}>&-"
  wait "$BARE_PID" 2>/dev/null || true
  printf '  %s nodes (%s-byte body): %s req/s, p99 %s ms (non-2xx: %s); bare Beast server, same body: %s req/s, p99 %s ms: %.0f%%\n' \
    "$nodes" "$nodes_bytes" "$n_rps" "$n_p99" "$n_bad" "$b_rps" "$b_p99" "$(echo "100 * $n_rps / $b_rps" | bc -l)"
done

# RSS per connection: idle keep-alive connections, then live-metrics streams.
connections() {
  local kind=$1 count=$2
  local before after
  before=$(rss_kib "$server")
  coproc HOLD { python3 "$root/bench/admin_connections.py" "$port" "$kind" "$count" "$token"; }
  local ready
  read -r ready <&"${HOLD[0]}"
  sleep 1
  after=$(rss_kib "$server")
  eval "exec ${HOLD[1]}>&-"
  wait "$HOLD_PID" 2>/dev/null || true
  printf '%s %s %s\n' "$ready" "$before" "$after"
}
read -r open before after < <(connections idle 10000)
printf '%s idle keep-alive connections: RSS %s KiB -> %s KiB: %.1f KiB per connection\n' "$open" "$before" "$after" \
  "$(echo "($after - $before) / $open" | bc -l)"
read -r open before after < <(connections live 1000)
printf '%s open live-metrics streams: RSS %s KiB -> %s KiB: %.1f KiB per stream\n' "$open" "$before" "$after" \
  "$(echo "($after - $before) / $open" | bc -l)"
