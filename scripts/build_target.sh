#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds one target of the tree in BUILD_DIR: a Release build with warnings
# as errors is configured there first unless the directory holds one already.
# The build's output goes to BUILD_DIR/TARGET-build.log and is shown only
# when it fails.
# Usage: scripts/build_target.sh BUILD_DIR TARGET
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: scripts/build_target.sh BUILD_DIR TARGET}
target=${2:?usage: scripts/build_target.sh BUILD_DIR TARGET}
mkdir -p "$build"
log="$build/$target-build.log"
configure=()
if [ ! -f "$build/CMakeCache.txt" ]; then
  configure=(cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELMO_WERROR=ON)
fi
if ! { { [ ${#configure[@]} -eq 0 ] || "${configure[@]}"; } &&
       cmake --build "$build" -j "$(nproc)" --target "$target"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "build_target.sh: building $target failed (log: $log)" >&2
  exit 1
fi
