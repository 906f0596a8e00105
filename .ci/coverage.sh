#!/usr/bin/env bash
# A coverage build (g++ --coverage) runs the whole suite, then gcovr prints
# the line and branch coverage of the library (its sources in src/).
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
# The library's coverage: its own objects' counts only. The tool, the virtual
# device and the tests include headers of src/ as well, but what they run of
# them is not the library's.
gcovr --root . --filter 'src/' \
  --exclude-unreachable-branches --exclude-throw-branches \
  --txt --print-summary "$build/CMakeFiles/velmo_objects.dir"
