#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets with clang under ASan and UBSan (leak checker
# on) and runs each for a bounded time from a copy of its seed corpus, one
# core each, as many side by side as there are cores to give. A crash, a
# sanitizer report or a leak fails the run. Per target it prints the
# executions, their rate, the coverage libFuzzer reached (cov: edges, ft:
# features) and the crashes it found.
#
# Usage:
#   .ci/fuzz.sh [SECONDS_PER_TARGET] [BUILD_DIR]   short run (CI): 25 s each
#   .ci/fuzz.sh --long [SECONDS] [BUILD_DIR]       long run: 600 s each, at
#       most 6 side by side; logs, grown corpora and crashing inputs stay in
#       BUILD_DIR/fuzz-long for turning into seeds
# FUZZ_JOBS=N sets how many targets run at once, FUZZ_TARGETS="a b" which
# targets run (all by default).
set -euo pipefail
cd "$(dirname "$0")/.."

long=0
if [ "${1:-}" = "--long" ]; then
  long=1
  shift
fi
seconds=${1:-$([ "$long" = 1 ] && echo 600 || echo 25)}
build=${2:-build-ci-fuzz}
cores=$(nproc)
if [ "$long" = 1 ]; then
  jobs=${FUZZ_JOBS:-$((cores < 6 ? cores : 6))}
else
  jobs=${FUZZ_JOBS:-$cores}
fi

all_targets=(header receive send record_file file_name trace device_receive core_record_file
  core_checked core_receive watch_rounds)
read -r -a targets <<<"${FUZZ_TARGETS:-${all_targets[*]}}"
# The longest input each target takes: room for the largest record of its
# kind (a record file of a backup has 32807 bytes), and for the trace a few
# records' exchanges: its repeats reach a long payload's exchanges (after
# byte 1024) from a short input. watch_rounds takes a byte an event: 191
# events over its six devices and eight nodes plug, name, move and unplug
# each device many times over, with looks and rounds' ends between, which
# reaches every state of its plan (3-minute runs reached the same 432 edges
# with 128, 192 and 256); a longer list only makes a longer report to
# read back, and 256 ran 13% slower (16,400 a second to 18,900).
max_len() {
  case $1 in
    record_file | core_record_file) echo 33000 ;;
    file_name) echo 64 ;;
    trace) echo 320 ;;
    watch_rounds) echo 192 ;;
    *) echo 4096 ;;
  esac
}

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMO_WERROR=ON -DVELMO_FUZZ=ON -DVELMO_SANITIZE=ON -DVELMO_BUILD_TESTS=OFF \
  -DVELMO_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j "$cores" --target "${targets[@]/%/_fuzzer}"

# The device target keeps records in files under TMPDIR, which is in memory
# where there is room: on a disk each kept record would wait for its fsync.
scratch=$(mktemp -d -p /dev/shm velmo-fuzz.XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export TMPDIR="$scratch"
if [ "$long" = 1 ]; then
  work="$build/fuzz-long"
  rm -rf "$work"
  mkdir -p "$work"
else
  work="$scratch/runs"
  mkdir -p "$work"
fi
# An allocation's stack is kept only to be shown in a report, and taking it
# costs about a sixth of a target's time: without it a report still names
# the fault and where it happened, and the input replays with the full stack.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:malloc_context_size=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Options of one target beyond the common ones. record_file's inputs run to
# 33 kB, and libFuzzer's entropic schedule, which weighs inputs by the rare
# features they touch, halved its rate without finding more: without it, a
# 10-minute run went twice as fast to as many edges and features.
target_options() {
  case $1 in
    record_file) echo -entropic=0 ;;
  esac
}

fuzz_one() {
  local t=$1
  mkdir -p "$work/$t.corpus" "$work/$t.artifacts"
  cp fuzz/corpus/"$t"/* "$work/$t.corpus"/
  # shellcheck disable=SC2046 # the options are words
  if ! "$build/fuzz/${t}_fuzzer" $(target_options "$t") -max_total_time="$seconds" \
      -max_len="$(max_len "$t")" \
      -timeout=10 -detect_leaks=1 -print_final_stats=1 -artifact_prefix="$work/$t.artifacts/" \
      "$work/$t.corpus" >"$work/$t.log" 2>&1; then
    touch "$work/$t.failed"
  fi
}

# The page's USB drivers are fuzzed in node beside the libFuzzer targets:
# 10 s in the short run, the full time in the long one.
web_usb_seconds=$([ "$long" = 1 ] && echo "$seconds" || echo 10)
node fuzz/web_usb_fuzz.mjs --seconds "$web_usb_seconds" "$RANDOM" >"$work/web_usb.log" 2>&1 ||
  touch "$work/web_usb.failed" &

echo "fuzzing ${targets[*]} for ${seconds} s each, ${jobs} at once"
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  fuzz_one "$t" &
done
wait

failed=0
report=()
for t in "${targets[@]}"; do
  log="$work/$t.log"
  crashes=$(find "$work/$t.artifacts" -type f | wc -l)
  if [ -e "$work/$t.failed" ]; then
    failed=$((failed + 1))
    tail -n 60 "$log"
    for a in "$work/$t.artifacts"/*; do
      [ -e "$a" ] || continue
      echo "fuzz target $t failed on this input ($a):"
      od -A d -t x1 "$a" | head -n 40
    done
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  report+=("$(printf '%-15s %13s %9s %6s %7s %7s' "$t" "${runs:-?}" "${rate:-?}" "${cov:-?}" \
    "${ft:-?}" "$crashes")")
done
printf '\n%-15s %13s %9s %6s %7s %7s\n' target executions exec/s cov ft crashes
printf '%s\n' "${report[@]}"
if [ -e "$work/web_usb.failed" ]; then
  failed=$((failed + 1))
  tail -n 40 "$work/web_usb.log"
else
  tail -n 1 "$work/web_usb.log"
fi
[ "$long" = 1 ] && echo "logs, corpora and crashing inputs: $work"
echo "fuzz: $((${#targets[@]} + 1 - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
