#!/usr/bin/env bash
# A coverage build (g++ --coverage) runs the whole suite, then gcovr prints
# the line and branch coverage of src/.
# Usage: .ci/coverage.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-ci-coverage}
# Tests run the library on several threads at once: the counters must be
# updated atomically or they come out garbled.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DVELMO_COVERAGE=ON \
  -DCMAKE_CXX_FLAGS=-fprofile-update=atomic -DCMAKE_C_FLAGS=-fprofile-update=atomic >/dev/null
find "$build" -name '*.gcda' -delete
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
gcovr --root . --filter 'src/' --object-directory "$build" \
  --exclude-unreachable-branches --exclude-throw-branches \
  --txt --print-summary
