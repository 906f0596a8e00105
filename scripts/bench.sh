#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the benchmark in Release mode and runs it; prints one Markdown table
# per measurement (loop overhead, line speed, dead-peer detection, memory,
# system calls, and the tool on many devices at once). Then the fault table
# and the long run, in BUILD_DIR-faults (about 20 minutes in all).
# Usage: scripts/bench.sh [--quick] [BUILD_DIR]
#   --quick  a smoke run of a few seconds of the benchmark alone
set -euo pipefail
cd "$(dirname "$0")/.."
args=()
if [ "${1:-}" = "--quick" ]; then
  args+=(--quick)
  shift
fi
build=${1:-build-bench}
mkdir -p "$build"
log="$build/bench-build.log"
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELMO_BUILD_TESTS=OFF \
         -DVELMO_BUILD_EXAMPLES=OFF -DVELMO_BUILD_BENCH=ON &&
       cmake --build "$build" -j "$(nproc)" --target velmo_bench velmo_many_bench; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "bench.sh: the build failed (log: $log)" >&2
  exit 1
fi
"$build/bench/velmo_bench" "${args[@]}"
"$build/bench/velmo_many_bench" "${args[@]}"

# The fault table (10,000 faulted transfers) and the long run (1,000 round
# trips each way), in a build with the tests; not in the smoke run.
if [ ${#args[@]} -eq 0 ]; then
  status=0
  bash scripts/fault_table.sh --transfers 10000 "$build-faults" || status=$?
  bash scripts/long_run.sh --rounds 1000 "$build-faults" || status=$?
  exit "$status"
fi
