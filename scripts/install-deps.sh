#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need; skips what is present.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build ccache pkg-config git python3
  libboost1.81-dev libssl-dev libsodium-dev liblmdb-dev
  nlohmann-json3-dev libcli11-dev libfmt-dev libicu-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # BLAKE3: Debian ships the official C sources here; CMake builds them with the x86-64 assembly.
  librust-blake3-dev
  # Fuzz targets (libFuzzer) and sanitizer runtimes. The fuzz build needs clang 16: older clang
  # cannot compile libstdc++'s std::expected.
  clang-14 libclang-rt-14-dev clang-16 libclang-rt-16-dev
  # Benchmark baselines only; never linked into trovane. socat relays TLS beside the relay's own;
  # coturn, run STUN only, answers Binding requests beside the STUN service.
  libtomlplusplus-dev libspdlog-dev socat coturn
  # The Admin API benchmark's HTTP load generator; run beside the service, never linked.
  wrk
  # Network utilities the service and its tests call.
  iproute2 procps
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  SUDO=sudo
fi
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
