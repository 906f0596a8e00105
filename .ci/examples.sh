#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the examples against the virtual device of `velmo peer`: send_text
# sends a text record into the device's store, then receive_records gets the
# store back and lists it.
#   bash .ci/examples.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/virtual_device.sh

build=${1:?usage: .ci/examples.sh BUILD_DIR}
tool="$build/tools/velmo/velmo"
work=$(mktemp -d)
peer_pid=
cleanup() {
  if [ -n "$peer_pid" ]; then kill "$peer_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "examples: $*" >&2
  [ -f "$work/peer.log" ] && sed 's/^/  peer: /' "$work/peer.log" >&2
  exit 1
}

mkdir "$work/store"
# Two sessions: the one that takes the record, the one that sends the store.
start_virtual_device "$work" "$work/store" 50 timeout 60 "$tool"
[ -n "$device" ] || fail "velmo peer printed no device path"

text="Hello from send_text"
# The progress lines go to a log of their own, shown when a step fails.
timeout 30 "$build/examples/send_text" "$device" HELLO "$text" >"$work/sent.txt" \
  2>"$work/progress.log" || fail "send_text failed: $(tr '\r' '\n' <"$work/progress.log" | tail -n 2)"
grep -qx "sent HELLO, ${#text} bytes" "$work/sent.txt" || fail "send_text said: $(cat "$work/sent.txt")"

timeout 30 "$build/examples/receive_records" "$device" >"$work/received.txt" \
  2>"$work/progress.log" ||
  fail "receive_records failed: $(tr '\r' '\n' <"$work/progress.log" | tail -n 2)"
grep -q "VELMO_FMT_TXT *HELLO *${#text} bytes" "$work/received.txt" ||
  fail "receive_records did not list HELLO: $(cat "$work/received.txt")"
grep -qx "1 records" "$work/received.txt" || fail "receive_records: $(cat "$work/received.txt")"

wait "$peer_pid" || fail "velmo peer ended with an error"
peer_pid=
cat "$work/sent.txt" "$work/received.txt"
echo "examples: both ran against the virtual device"
