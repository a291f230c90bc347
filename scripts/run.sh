#!/usr/bin/env bash
# Installs what is missing, builds trovane and starts the service with a default configuration in a
# local state directory (.state/ beside the sources). Stop it with Ctrl-C.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" --target trovane
build=${TROVANE_BUILD_DIR:-$root/build}
state=${TROVANE_STATE_DIR:-$root/.state}
mkdir -p "$state"
chmod 700 "$state"
if [ ! -e "$state/config.toml" ]; then
  install -m 600 "$root/scripts/default-config.toml" "$state/config.toml"
fi
exec "$build/trovane" --state-dir "$state" start
