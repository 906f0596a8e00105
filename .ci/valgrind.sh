#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The test suite under valgrind memcheck: any memory error or definitely lost
# block fails the run. Every test program that the build makes runs under
# valgrind once, with all its test cases (a GoogleTest binary runs whole
# rather than once per case, which saves a valgrind start-up per case);
# tests that run a script or an installed tool are left to the plain run.
# Usage: .ci/valgrind.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-ci-valgrind}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DVELMO_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

# Tests whose 0.1 s line time-out is part of what they check (a relay in the
# test's own process must pass each byte on well within it) cannot keep it
# under valgrind's slowdown; the plain and sanitizer runs run them.
export GTEST_FILTER='-ToolOnAFaultyLine.*:*DeviceRefuses.*:TapRelay.FeedsTheTraceWithALibraryExchangeAsItHappens'

# A test binary that replaces malloc itself (allocation-failure injection)
# keeps its own: valgrind then sees the blocks through glibc's entry points.
valgrind=(valgrind --tool=memcheck --quiet --error-exitcode=99 --leak-check=full
  --errors-for-leak-kinds=definite --show-leak-kinds=definite
  --soname-synonyms=somalloc=nouserintercepts)

# One line per program to run: working directory, then the command, tab-separated.
# The rows paced at line speed (label slow) would take minutes under valgrind
# for nothing the quick rows do not run; they are left to the plain run.
ctest --test-dir "$build" --show-only=json-v1 -LE slow >"$build/tests.json"
python3 - "$build" >"$build/valgrind-commands.txt" <<'EOF'
import json, os, sys
build = os.path.realpath(sys.argv[1])
seen = set()
for test in json.load(open(os.path.join(build, "tests.json")))["tests"]:
    command = test.get("command") or []
    if not command or not os.path.realpath(command[0]).startswith(build + os.sep):
        continue
    command = [a for a in command if not a.startswith("--gtest_filter=")
               and not a.startswith("--gtest_also_run_disabled_tests")]
    cwd = build
    for p in test.get("properties", []):
        if p["name"] == "WORKING_DIRECTORY":
            cwd = p["value"]
    key = (cwd, tuple(command))
    if key not in seen:
        seen.add(key)
        print(cwd + "\t" + "\t".join(command))
EOF

logs="$build/valgrind-logs"
rm -rf "$logs" && mkdir -p "$logs"
run_one() {
  local n=$1 line=$2
  IFS=$'\t' read -r -a parts <<<"$line"
  local cwd=${parts[0]}
  local cmd=("${parts[@]:1}")
  if (cd "$cwd" && "${valgrind[@]}" "${cmd[@]}") >"$logs/$n.log" 2>&1; then
    echo "passed: ${cmd[*]}"
  else
    echo "FAILED: ${cmd[*]}"
    touch "$logs/$n.failed"
  fi
}
n=0
while IFS= read -r line; do
  n=$((n + 1))
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do sleep 0.2; done
  run_one "$n" "$line" &
done <"$build/valgrind-commands.txt"
wait

failed=0
for f in "$logs"/*.failed; do
  [ -e "$f" ] || continue
  failed=$((failed + 1))
  echo "---- ${f%.failed}.log"
  tail -n 60 "${f%.failed}.log"
done
echo "valgrind: $((n - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
