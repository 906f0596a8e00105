#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A smoke run of the benchmark built by the test build: a few seconds, so
# that CI notices when a transfer in it fails. Its figures are printed, not
# judged; the full run is scripts/bench.sh.
# Usage: .ci/bench.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: .ci/bench.sh BUILD_DIR}
"$build/bench/velmo_bench" --quick
"$build/bench/velmo_many_bench" --quick
