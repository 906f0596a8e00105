#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A coverage build (g++ --coverage) runs the whole suite, then gcovr measures
# the product: the library (src/), the C++ layer (include/velmo.hpp), record
# files (records/), the pseudo-terminal pair (pty/), libvelmo-core (core/),
# the virtual device (peer/) and the tool (tools/); not the tests,
# benchmarks, fuzz targets, examples or the browser page. It prints the
# figures per folder and fails when a folder falls below its floor
# (scripts/coverage_table.py).
#
# Branches that gcc adds for exceptions thrown inside the standard library,
# and those it proves can never be taken, are not counted
# (--exclude-unreachable-branches --exclude-throw-branches): no test can take
# them. The reports (text per file, HTML per line) go into the build folder;
# scripts/coverage_table.py prints the figures per folder, which count the
# branches of a header's code that some unit never ran as
# scripts/coverage_gcov.py tells (gcovr's own branch figures would count them
# as not taken even where another unit took them).
# Usage: .ci/coverage.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-ci-coverage}
# Tests run the library on several threads at once: the counters must be
# updated atomically or they come out garbled.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DVELMO_COVERAGE=ON \
  -DVELMO_BUILD_EXAMPLES=OFF -DVELMO_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS=-fprofile-update=atomic -DCMAKE_C_FLAGS=-fprofile-update=atomic >/dev/null
find "$build" -name '*.gcda' -delete
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
# The library's own figures: its objects' counts only. The tool, the virtual
# device and the tests include headers of src/ as well, but what they run of
# them is not the library's.
report="$build/coverage"
mkdir -p "$report"
gcovr --root . --filter 'src/' \
  --exclude-unreachable-branches --exclude-throw-branches \
  --txt "$report/library.txt" --json "$report/library.json" \
  "$build/CMakeFiles/velmo_objects.dir"
# The whole product, from every unit that runs it: the core's objects,
# which compile record files and the tool's messages too, among them.
product=(--filter 'src/' --filter 'include/velmo\.hpp' --filter 'records/' --filter 'pty/'
  --filter 'core/' --filter 'peer/' --filter 'tools/')
aside="$report/set-aside.txt"
rm -f "$aside"
COVERAGE_SET_ASIDE="$PWD/$aside" gcovr --root . --object-directory "$build" "${product[@]}" \
  --gcov-executable "python3 $PWD/scripts/coverage_gcov.py" \
  --exclude-unreachable-branches --exclude-throw-branches \
  --txt "$report/lines.txt" --json "$report/product.json" --html-details "$report/index.html" \
  "$build"
echo "missing lines per file: $report/lines.txt; every line and branch: $report/index.html"
python3 scripts/coverage_table.py "$report/library.json" "$report/product.json" "$aside"
