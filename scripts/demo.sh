#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A real round trip with no hardware: builds the velmo tool, starts the
# virtual device on a pseudo-terminal, sends it a text record and a single
# value, receives both back and compares them with what was sent.
# Usage: scripts/demo.sh [BUILD_DIR]     (exit 0 only when the round trip matched)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/virtual_device.sh
build=${1:-build-demo}

step() { printf '\n==> %s\n' "$*"; }
fail() { printf '\ndemo FAILED: %s\n' "$*" >&2; exit 1; }

for need in cmake c++; do
  command -v "$need" >/dev/null || fail "'$need' is missing: install cmake and g++ (Debian: apt-get install cmake g++)"
done
# The tool reaches devices on other machines over TLS through GnuTLS.
if ! { command -v pkg-config >/dev/null && pkg-config --exists gnutls; }; then
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    step "installing GnuTLS for the tool (libgnutls28-dev)"
    DEBIAN_FRONTEND=noninteractive apt-get update >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y libgnutls28-dev pkgconf >/dev/null
  else
    fail "GnuTLS is missing: install it (Debian: apt-get install libgnutls28-dev pkgconf)"
  fi
fi

step "building the velmo tool in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMO_BUILD_TESTS=OFF -DVELMO_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target velmo_cli >/dev/null
velmo="$build/tools/velmo/velmo"
"$velmo" --version

work=$(mktemp -d "${TMPDIR:-/tmp}/velmo-demo-XXXXXX")
peer_pid=
cleanup() {
  if [ -n "$peer_pid" ]; then kill "$peer_pid" 2>/dev/null || true; wait "$peer_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

step "starting the virtual device (store: $work/device)"
start_virtual_device "$work" "$work/device" 100 "$velmo"
[ -n "$device" ] || fail "the virtual device did not announce its path"
echo "device: $device"

printf 'Hello from the velmo demo.\nA second line.\n' >"$work/hello.txt"
step "sending a text record HELLO ($(wc -c <"$work/hello.txt") bytes) and the value ANSWER=42"
echo "\$ velmo send $device --text HELLO hello.txt --value ANSWER=42"
"$velmo" send "$device" --text HELLO "$work/hello.txt" --value ANSWER=42 2>&1 ||
  fail "velmo send failed"

step "receiving them back"
mkdir "$work/back"
echo "\$ velmo receive $device --dir back"
"$velmo" receive "$device" --dir "$work/back" 2>&1 | tee "$work/values" ||
  fail "velmo receive failed"

step "what came back"
"$velmo" info "$work/back/HELLO.txt" "$work/back/ANSWER.val"

step "comparing"
echo "\$ velmo extract back/HELLO.txt -o hello.back"
"$velmo" extract "$work/back/HELLO.txt" -o "$work/hello.back" || fail "velmo extract failed"
cmp -s "$work/hello.back" "$work/hello.txt" ||
  fail "the text that came back differs from hello.txt"
echo "text:  the text extracted from HELLO equals hello.txt"
grep -qx 'ANSWER = 42' "$work/values" || fail "the value that came back is not ANSWER = 42"
echo "value: ANSWER = 42"
for f in HELLO.txt ANSWER.val; do
  cmp -s "$work/back/$f" "$work/device/$f" || fail "$f differs from the record the device kept"
done
echo "files: each received record is byte for byte the record the device kept"

for _ in $(seq 100); do
  kill -0 "$peer_pid" 2>/dev/null || break
  sleep 0.1
done
wait "$peer_pid" 2>/dev/null || true
peer_pid=
step "the virtual device's log"
sed 's/^/  /' "$work/peer.log"

printf '\ndemo OK: the round trip matched\n'
