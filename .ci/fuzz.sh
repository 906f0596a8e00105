#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under ASan and UBSan (leak checker
# on) and runs each for a bounded time from a copy of its seed corpus. A
# crash, a sanitizer report or a leak fails the run.
# Usage: .ci/fuzz.sh [SECONDS_PER_TARGET] [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${2:-build-ci-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMO_WERROR=ON -DVELMO_FUZZ=ON -DVELMO_SANITIZE=ON -DVELMO_BUILD_TESTS=OFF >/dev/null
targets=(header receive send)
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/%/_fuzzer}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# One target's run; the three run side by side, each for the whole time.
fuzz_one() {
  local t=$1
  mkdir -p "$work/$t" "$work/$t-artifacts"
  cp fuzz/corpus/"$t"/* "$work/$t"/
  if ! "$build/fuzz/${t}_fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
      -detect_leaks=1 -print_final_stats=1 -artifact_prefix="$work/$t-artifacts/" \
      "$work/$t" >"$work/$t.log" 2>&1; then
    touch "$work/$t.failed"
  fi
}
echo "fuzzing ${targets[*]} for ${seconds} s each, side by side"
for t in "${targets[@]}"; do fuzz_one "$t" & done
wait
failed=0
for t in "${targets[@]}"; do
  if [ -e "$work/$t.failed" ]; then
    failed=$((failed + 1))
    tail -n 60 "$work/$t.log"
    for a in "$work/$t-artifacts"/*; do
      [ -e "$a" ] || continue
      echo "fuzz target $t failed on this input ($(basename "$a")):"
      od -A d -t x1 "$a" | head -n 40
    done
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log")
  cover=$(grep -o 'cov: [0-9]*' "$work/$t.log" | tail -n 1)
  echo "fuzz $t: ${runs:-?} executions, ${cover:-cov: ?}"
done
echo "fuzz: $((${#targets[@]} - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
