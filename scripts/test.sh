#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the project with warnings as errors and runs every test. What the
# tests need is installed first when run as root (scripts/prerequisites.sh).
# Usage: scripts/test.sh [BUILD_DIR] [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/prerequisites.sh
build=${1:-build}
shift || true
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMO_WERROR=ON "$@" >/dev/null
cmake --build "$build" -j "$(nproc)"
# VELMO_CTEST_ARGS: more arguments for ctest ("-LE slow" leaves out the rows
# paced at line speed).
# shellcheck disable=SC2086
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" ${VELMO_CTEST_ARGS:-}
# The browser page in headless Chromium, against this build's virtual device.
bash tests/web/run.sh "$build"
