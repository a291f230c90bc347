#!/usr/bin/env bash
# `config migrate` of generated legacy documents with many flat WireGuard upstreams (and rules
# carrying `resolve_ip`): wall time and peak memory per size. Counts: TROVANE_BENCH_UPSTREAMS
# (default "300 3000"). Run through scripts/bench.sh, or directly after a build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TROVANE_BUILD_DIR:-$root/build}
binary=${TROVANE_BINARY:-$build/trovane}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for count in ${TROVANE_BENCH_UPSTREAMS:-300 3000}; do
  python3 - "$work/legacy-$count.toml" "$count" <<'PY'
import sys
path, count = sys.argv[1], int(sys.argv[2])
out = ["# generated legacy layout", "version = 1", "", "[general]", 'log_level = "info"', "",
       "[dns.rules]", 'default = "reject"', ""]
for i in range(count):
    out += ["[[proxy.upstreams]]", f'name = "wg-{i}"', 'type = "wireguard"', "",
            "[proxy.upstreams.config]", f"# key of peer {i}", f'private_key = "cHJpdmF0ZS0{i:05d}=="',
            f'address = ["10.{i // 250 % 250}.{i % 250}.2/32"]']
    if i % 3 == 0:
        out.append('dns = "" # resolver from the host')
    else:
        out.append('dns = "1.1.1.1"')
    if i % 2 == 0:
        out.append("mtu = 1420")
    out += [f'public_key = "cHVibGljLT{i:05d}=="', f'endpoint = "vpn{i}.example.net:51820" # site {i}',
            'allowed_ips = ["0.0.0.0/0"]', "persistent_keepalive = 25", ""]
for i in range(count):
    out += ["[[proxy.rules]]", f'when = {{ geosite = "set-{i}" }}', f'to = "wg-{i}"', "# kept by hand", "resolve_ip = true", ""]
out += ["[[proxy.rules]]", "direct = true", ""]
open(path, "w").write("\n".join(out))
PY
  size=$(stat -c %s "$work/legacy-$count.toml")
  rm -f "$work/out-$count.toml"
  /usr/bin/time -f "%e %M" -o "$work/time-$count" "$binary" config migrate --input "$work/legacy-$count.toml" \
    --output "$work/out-$count.toml" > "$work/report-$count" 2>&1
  read -r seconds kib < "$work/time-$count"
  printf 'config migrate, %5d upstreams (%d bytes): %6.2f s wall, %d KiB peak, %d report lines\n' \
    "$count" "$size" "$seconds" "$kib" "$(wc -l < "$work/report-$count")"
done
