#!/usr/bin/env bash
# Builds and runs the benchmarks (or the ones named), printing their figures. A comparison with a
# baseline runs both on the same dedicated CPU (their load on the others), taking turns round by
# round for at least 10 rounds, and prints the median and range of the ratio, with the load average
# before and after (bench/rounds.hpp, bench/rounds.sh for the shell ones).
#   scripts/bench.sh control_snapshot_bench   peer-map rebuild from the store at 100, 1,000 and
#     2,000 nodes beside its unavoidable steps timed alone (LMDB scan, record decoding, framing,
#     one signature), warm rebuild against warm steps and cold (a freshly opened store) against
#     cold, and the allocations of one broadcast as the live sessions grow
#   scripts/bench.sh stun_bench   STUN Binding replies per CPU second of one server thread beside
#     coturn (STUN only) answering the same loopback load, both on the same CPU
#   scripts/bench.sh mesh_nodes_command_bench   `trovane mesh nodes` against 1,000 joined nodes,
#     wall time per call beside `curl -s … | jq .` on the same answer
#   scripts/bench.sh relay_bench   TLS forwarding per relay core beside socat, and its share of the
#     ceiling (openssl speed decrypting and encrypting, plain-TCP forwarding by socat) beside
#     the shares of a bare OpenSSL forwarder and of a bare relay doing the relay's work for the
#     same nodes, the same pairs sending both ways through the relay beside the bare relay (with the
#     share of frames the relay dropped from full queues), 100 pairs at the default policy (loss,
#     latency), RSS per idle session in a fresh process, UDP relay beside a bare
#     recvmmsg/sendmmsg forwarder on the same CPU
#   scripts/bench.sh control_plane_bench   the real `trovane start` with the nodes in a process of
#     their own on 4 cores: server CPU per join of 100 and 1,000 nodes at once beside a bare TLS
#     server doing only a join's handshake and bytes on the same core (target: at most 1.3 times it
#     plus the join's Ed25519 work, printed on its own), with OpenSSL handshakes and the store's
#     group commit beside them, each burst's durable commits made again as few and as full (node
#     records, index entries, the token's growing usage record) at the least CPU they cost on that
#     core and the join less them and its Ed25519 work over the bare server, one join's
#     convergence over 1,000 sessions against the hub's flush budget, server RSS per session and
#     heartbeat round trips with 1,500 sessions, and server RSS
#     growth for 1,000 stalled unauthenticated connections that each announced a 1 MiB body,
#     beside the cap on their frame buffers, and GET /api/v1/mesh/nodes with 100 and 1,000 nodes
#     joined and live beside a bare Beast server answering as many bytes
#   scripts/bench.sh admin_api     Admin API status requests (wrk) beside a bare Beast server, the
#     node listing of control_plane_bench beside it too, RSS
#     per idle keep-alive connection and per live-metrics stream (each over a first batch already
#     open, in a fresh server)
#   scripts/bench.sh soak_bench   the real `trovane start` (bootstrapped by `mesh init-server`) for
#     60 minutes under 200 heartbeating control sessions, 20 relay pairs over TLS (5 over UDP too)
#     renewing their tickets, Admin API polls, live-metrics streams and churn every 4 to 5 s (joins
#     with fresh join codes, drops, resumes, disables, removes): the server's RSS, private memory,
#     descriptors and threads every 30 s and their slope after a 3-minute warm-up
#     (TROVANE_SOAK_MINUTES=N for another length, or build/bench/soak_bench MINUTES [WARM-UP])
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
build=${TROVANE_BUILD_DIR:-$root/build}
for b in "$build"/bench/*; do
  name=$(basename "$b")
  if [ $# -gt 0 ] && [[ " $* " != *" $name "* ]]; then continue; fi
  [ -f "$b" ] && [ -x "$b" ] || continue
  echo "== $name"
  "$b"
done
for s in "$root"/bench/*.sh; do
  [ -e "$s" ] || continue
  name=$(basename "$s" .sh)
  if [ $# -gt 0 ] && [[ " $* " != *" $name "* ]]; then continue; fi
  echo "== $name"
  TROVANE_BUILD_DIR=$build bash "$s"
done
