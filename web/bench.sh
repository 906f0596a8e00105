#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Figures of the browser page: a 3 KB text record over the paced virtual
# device, by the page and by the velmo tool, and the shipped size of the
# module and scripts. Builds the native tree and the page first.
#
#   bash web/bench.sh [BUILD_DIR]     (default: build; VELMO_BENCH_RUNS=N runs, default 3)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target velmo_cli >/dev/null
bash web/build.sh "$build/web" >/dev/null
if [ ! -d tests/web/node_modules/puppeteer-core ]; then
  (cd tests/web && npm ci --no-audit --no-fund --loglevel=error)
fi
VELMO_BUILD="$build" node tests/web/bench.mjs
