#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The fault table: transfers with the velmo tool, to and from the virtual
# device, through a line that drops, duplicates, flips or inserts a byte,
# stalls past the time-out or hangs up, each outcome sorted (byte-identical,
# clean failure, kept with a warning, corrupted and reported as success,
# other failure). Prints the table with its seed; exits 1 when a transfer was
# corrupted and reported as success or failed otherwise.
# Usage: scripts/fault_table.sh [--transfers N] [--seed S] [--jobs J] [BUILD_DIR]
#   --transfers  faulted transfers (default 10000)
#   --seed       the seed to repeat a table (default: a new one, printed)
#   BUILD_DIR    a build to use, or a Release build made there (default build-faults)
set -euo pipefail
cd "$(dirname "$0")/.."
args=()
transfers=10000
while [ $# -gt 0 ]; do
  case "$1" in
    --transfers) transfers=${2:?--transfers needs a number}; shift 2 ;;
    --seed | --jobs) args+=("$1" "${2:?$1 needs a number}"); shift 2 ;;
    -*) echo "usage: scripts/fault_table.sh [--transfers N] [--seed S] [--jobs J] [BUILD_DIR]" >&2
        exit 2 ;;
    *) break ;;
  esac
done
build=${1:-build-faults}
bash scripts/build_target.sh "$build" velmo_fault_table
"$build/tests/faults/velmo_fault_table" --transfers "$transfers" "${args[@]}"
