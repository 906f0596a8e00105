#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The long run: round trips of every kind in turn with the velmo tool, against
# one virtual device and then against a fresh one each time; prints the
# open descriptors and resident memory of the device and the tool every so
# many rounds. Exits 1 when a round trip failed or a figure grew.
# Usage: scripts/long_run.sh [--rounds N] [--every K] [BUILD_DIR]
#   --rounds  round trips against each (default 1000)
#   --every   rounds between two rows of figures (default 100)
#   BUILD_DIR a build to use, or a Release build made there (default build-faults)
set -euo pipefail
cd "$(dirname "$0")/.."
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds | --every) args+=("$1" "${2:?$1 needs a number}"); shift 2 ;;
    -*) echo "usage: scripts/long_run.sh [--rounds N] [--every K] [BUILD_DIR]" >&2; exit 2 ;;
    *) break ;;
  esac
done
build=${1:-build-faults}
bash scripts/build_target.sh "$build" velmo_long_run
"$build/tests/faults/velmo_long_run" "${args[@]}"
