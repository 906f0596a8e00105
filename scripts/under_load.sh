#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command while every processor is kept busy, so that a race between
# threads or processes shows as it would on a loaded machine.
# Usage: scripts/under_load.sh [-n BUSY_LOOPS] COMMAND [ARGS...]
#   -n  how many busy loops run beside the command (default: one per processor)
set -euo pipefail
loops=$(nproc)
if [ "${1:-}" = "-n" ]; then
  loops=${2:?-n needs a number}
  shift 2
fi
[ $# -gt 0 ] || { echo "usage: scripts/under_load.sh [-n BUSY_LOOPS] COMMAND [ARGS...]" >&2; exit 2; }

busy=()
stop_busy() {
  for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${busy[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_busy EXIT
for _ in $(seq "$loops"); do
  ( while :; do :; done ) &
  busy+=("$!")
done
"$@"
