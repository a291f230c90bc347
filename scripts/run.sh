#!/usr/bin/env bash
# Installs what is missing, builds trovane and runs a mesh control+relay server from a local state
# directory (.state/ beside the sources; TROVANE_STATE_DIR chooses another). The first run
# bootstraps the server there with `trovane mesh init-server` (public endpoint 127.0.0.1,
# self-signed certificates, admin token, a first join code) and keeps its report in
# .state/init-server.txt. Later runs reuse the directory, so the server keeps its identity, and
# print a fresh join code once the server answers. Stop the server with Ctrl-C.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" --target trovane
build=${TROVANE_BUILD_DIR:-$root/build}
state=${TROVANE_STATE_DIR:-$root/.state}
trovane="$build/trovane"
report="$state/init-server.txt"

if [ ! -e "$state/config.toml" ]; then
  mkdir -p "$state"
  chmod 700 "$state"
  # The report holds the bootstrap join code, a bearer secret: readable by its owner only.
  (umask 077 && "$trovane" --state-dir "$state" mesh init-server --public-endpoint 127.0.0.1 >"$report")
  cat "$report"
  echo "(this report is kept in $report)"
else
  # Once the Admin API answers, a fresh one-shot code for the next node; the bootstrap code of the
  # first run expires an hour after it was made.
  (
    out=""
    for _ in $(seq 1 30); do
      sleep 1
      if out=$("$trovane" --state-dir "$state" mesh issue-join --label run-sh --output-file - 2>&1); then
        printf '\nA fresh join code for the next node:\n%s\n\n' "$out"
        exit 0
      fi
      # Only a server that is not listening yet is worth waiting for.
      case "$out" in *"Connection refused"*) ;; *) break ;; esac
    done
    printf '\nNo fresh join code: %s\nThe first run'"'"'s report with the bootstrap code is %s\n\n' "$out" "$report"
  ) &
fi
exec "$trovane" --state-dir "$state" start
