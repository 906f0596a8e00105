#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the tool, the virtual device, the core and the tests that run them
# on several threads with ThreadSanitizer (-DVELMO_SANITIZE_THREAD=ON), and
# runs those tests: one command on many devices (tests/many), Ctrl-C and
# the device's question at a terminal, the table of cases every front door
# answers alike, and the Python package's asyncio layer. A race, a lock
# taken in two orders or a signal handler that is not async-signal-safe is
# a report, and any report fails the step.
#
# Usage: .ci/tsan.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-ci-tsan}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMO_WERROR=ON \
  -DVELMO_SANITIZE_THREAD=ON -DVELMO_BUILD_EXAMPLES=OFF -DVELMO_BUILD_BENCH=OFF >/dev/null
# Only what the tests below run: the tool (with the virtual device in it)
# and their test programs.
cmake --build "$build" -j "$(nproc)" --target velmo_cli signal_test tool_test peer_test \
  device_set_test many_devices_test watch_test

# halt_on_error: the first report ends the program, so the test fails.
# log_path: every program's reports, the tool's as a child of a test
# included, go to files here, and any file fails the step whatever the test
# made of the tool's exit. atexit_sleep_ms: by default every instrumented
# program waits a second before it exits, for late reports of threads still
# running; the tests time how soon the tool ends after an answer or Ctrl-C.
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
export TSAN_OPTIONS="halt_on_error=1:atexit_sleep_ms=0:second_deadlock_stack=1:log_path=$reports/report"
many='^(DeviceSet|DeviceTree|ManyDevices[A-Za-z]*)\.'
# Watch mode: rounds that begin as devices come, resumed sends (a cable
# pulled at each byte of a session too), the report.
watch='^(Watch|Report|Resume|AtEachPoint/Resume|AtEachByte/Cut|Cut[A-Za-z]*)\.'
# ThreadSanitizer holds a signal back until the thread that it interrupts
# reaches a safe point, and signals that come while one is held merge: the
# test that counts a 1 ms timer's signals during a transfer cannot count
# them here, and runs in every other build.
counted_signals='SignalWithRestart\.ATransferCompletesUnderAOneMillisecondIntervalTimer'
status=0
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure --no-tests=error \
  -R "$many|$watch|Interrupted|ToolConfirm|Signal|front_door" -E "$counted_signals" || status=$?
# The asyncio layer runs its transfers on the event loop's worker threads,
# which call into the library and the core: the interpreter is not built with
# ThreadSanitizer, so its runtime is preloaded and watches the libraries (and
# the tool, which the tests run as the virtual device). Debian's python3:
# python3-pytest belongs to it.
cmake --build "$build" -j "$(nproc)" --target velmo velmo_core
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
LD_PRELOAD=$("$compiler" -print-file-name=libtsan.so) \
  VELMO_LIBRARY="$build/libvelmo.so.0.1" VELMO_CORE_LIBRARY="$build/core/libvelmo-core.so.0.1" \
  VELMO_TOOL="$build/tools/velmo/velmo" PYTHONPATH=python PYTHONDONTWRITEBYTECODE=1 \
  VELMO_HEADER=include/velmo.h VELMO_CASES=tests/cases/front_doors.json \
  VELMO_PROTOCOL_DEVICE=tests/protocol_device/protocol_device.py \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests/test_aio.py python/tests/test_line.py \
  python/tests/test_cases.py || status=$?
count=0
for report in "$reports"/report*; do
  [ -e "$report" ] || continue
  count=$((count + 1))
  echo "---- $report"
  cat "$report"
done
echo "ThreadSanitizer: $count reports"
[ "$count" -eq 0 ] && [ "$status" -eq 0 ]
